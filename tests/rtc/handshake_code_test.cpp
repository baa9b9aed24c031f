// The manual offer and answer codes: round trips (also through Python's zlib and base64, both ways, so our codes
// are plain raw DEFLATE and URL-safe base64 that another implementation reads), the reader's exact error texts and
// its limits, and the split of the offer and answer texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "rtc/session/handshake_code.h"

namespace tessel::rtc {
namespace {

// The text has many line feeds of its own, so the split tests below also show that later ones stay
// inside the SDP. It has to be defined before TEXTS, which is built from it.
const std::string SDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 UDP 2015363327 10.77.0.2 40112 typ host\r\n"
    "a=candidate:2 1 UDP 1679819007 203.0.113.9 40112 typ srflx raddr 10.77.0.2 rport 40112\r\n"
    "a=ice-ufrag:Fx3d\r\na=ice-pwd:8c1b2e4f0a9d7c6b5a4f3e2d\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

// Folds both outcomes into one string for a single comparison. display() adds its own "audio
// stream error: " after the prefix given here.
std::string decoded(std::string_view code) {
    auto text = decode_handshake_code(code);
    return text ? *text : "error: " + text.error().display();
}

// Uses EXPECT because ASSERT needs a function that returns void. The streamed error() is evaluated
// only when the check fails, so a good result is never asked for its error.
std::string encoded(std::string_view text) {
    auto code = encode_handshake_code(text);
    EXPECT_TRUE(code.has_value()) << code.error().display();
    return code ? *code : std::string();
}

// Runs a Python script with `input` on its standard input; its standard output.
std::string python(const std::string& script, const std::string& input) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running side by side apart, and the random number
    // separates calls within one process.
    const auto stem = "rtc_code_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
    const auto in = dir / (stem + ".in"), out = dir / (stem + ".out"), py = dir / (stem + ".py");
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the command reads them.
    std::ofstream(in, std::ios::binary) << input;
    std::ofstream(py) << script;
    const std::string command = "python3 " + py.string() + " < " + in.string() + " > " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::stringstream result;
    result << std::ifstream(out, std::ios::binary).rdbuf();
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(py);
    return result.str();
}

// No text may contain a NUL byte, since the Python test uses NUL as its separator. The entries
// include the empty text, multi-byte UTF-8 and a long run that ends in a different character.
const std::vector<std::string> TEXTS = {
    "",
    "a",
    "ab",
    "abc",
    "line\n",
    "\r\n\r\n",
    "kq3x9z0c1v2b3n4m5l6k7j8h\n" + SDP,
    "kq3x9z0c1v2b3n4m5l6k7j8h\nz0c1v2b3n4m5l6k7j8h9g0f1\n" + SDP,
    "Studio \xc3\xbc \xf0\x9f\x8e\xa7 \xe2\x80\x94 no final line feed",
    std::string(5000, 'x') + "y",
};

TEST(HandshakeCode, RoundTripsEveryTextInTheUrlSafeAlphabet) {
    for (const auto& text : TEXTS) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string code = encoded(text);
        // The alphabet leaves out '=', so this also shows that codes are written without padding.
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(decoded(code), text);
        // The trailing bytes C2 A0 are a no-break space, so trimming goes beyond ASCII white
        // space. Only the ends are trimmed: a line feed inside a code is refused in the error
        // cases below.
        EXPECT_EQ(decoded(" \t\n" + code + "\r\n\xc2\xa0"), text) << "white space around a pasted code";
    }
}

TEST(HandshakeCode, PythonReadsOurCodesAndWeReadPythons) {
    // One Python run per direction; texts travel separated by NUL bytes, codes one per line.
    const std::string inflate_ours =
        "import sys, zlib, base64\n"
        "for code in sys.stdin.read().split():\n"
        "    sys.stdout.buffer.write(zlib.decompress(base64.urlsafe_b64decode(code + '=' * (-len(code) % 4)), -15))\n"
        "    sys.stdout.buffer.write(b'\\0')\n";
    std::string codes;
    std::string joined;
    for (const auto& text : TEXTS) {
        codes += encoded(text) + "\n";
        // A NUL follows every text, the last one too. That matches what the first script writes,
        // and it is why the second script drops the empty piece after the final split.
        joined += text + '\0';
    }
    EXPECT_EQ(python(inflate_ours, codes), joined);

    // Any valid raw DEFLATE stream is read, whatever level wrote it.
    const std::string deflate_theirs =
        "import sys, zlib, base64\n"
        "for text in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
        "    for level in (9, 1, 0):\n"
        "        c = zlib.compressobj(level, zlib.DEFLATED, -15)\n"
        "        print(base64.urlsafe_b64encode(c.compress(text) + c.flush()).decode().rstrip('='))\n";
    std::istringstream theirs(python(deflate_theirs, joined));
    for (const auto& text : TEXTS) {
        // The loops have to run in the script's order, text outside and levels 9, 1, 0 inside,
        // because lines are matched by position alone.
        for (const int level : {9, 1, 0}) {
            SCOPED_TRACE(text.substr(0, 40) + " at level " + std::to_string(level));
            std::string code;
            ASSERT_TRUE(std::getline(theirs, code));
            EXPECT_EQ(decoded(code), text);
        }
    }
}

TEST(HandshakeCode, RefusesWithTheReadersTexts) {
    const std::string good = encoded("kq3x9z0c1v2b3n4m5l6k7j8h\n" + SDP);
    // Dividing and multiplying by 4 rounds down to whole base64 groups: a code of 410 characters
    // would be cut to 204. The base64 step then succeeds and the error has to come from
    // decompression.
    const std::string cut = good.substr(0, good.size() / 2 / 4 * 4);  // whole groups of a stream cut short
    std::string plus = good, slash = good;
    // Indexes 5 and 6 are the offsets named in the expected errors, and 43 and 47 there are the
    // character codes of '+' and '/'.
    plus[5] = '+';
    slash[6] = '/';
    // Adds at least one '=' whatever the length: a remainder of 2 gets two more, and a remainder
    // of 0 gets four.
    const std::string padded = good.size() % 4 == 0 ? good + "====" : good + std::string(4 - good.size() % 4, '=');
    // "AB" holds 12 bits, one byte and 4 spare bits; B stands for 000001, so the spare bits are
    // not zero and the last symbol is refused. "AAAAA" leaves 6 bits over, too few for a byte. The
    // overlong code also has a length base64 would refuse, so its expected error shows that the
    // size is checked first.
    const struct {
        std::string code;
        std::string error;
    } cases[] = {
        {"AAAA\nAAA", "sdp decode base64: Invalid symbol 10, offset 4."},
        {good.substr(0, 10) + "\n" + good.substr(10), "sdp decode base64: Invalid symbol 10, offset 10."},
        {plus, "sdp decode base64: Invalid symbol 43, offset 5."},
        {slash, "sdp decode base64: Invalid symbol 47, offset 6."},
        {"AAA=", "sdp decode base64: Invalid padding"},
        {"AA==", "sdp decode base64: Invalid padding"},
        {"A===", "sdp decode base64: Invalid symbol 61, offset 1."},
        {"AAAA=", "sdp decode base64: Invalid symbol 61, offset 4."},
        {"AAAAA", "sdp decode base64: Invalid input length: 5"},
        {"AB", "sdp decode base64: Invalid last symbol 66, offset 1."},
        {"AAB", "sdp decode base64: Invalid last symbol 66, offset 2."},
        {"____", "sdp decompress: corrupt deflate stream"},
        {"", "sdp decompress: corrupt deflate stream"},
        {cut, "sdp decompress: corrupt deflate stream"},
        {encoded("\xff\xfe not UTF-8"), "sdp decompress: stream did not contain valid UTF-8"},
        {encoded(std::string(HANDSHAKE_TEXT_MAX_BYTES + 1, '0')),
         "sdp decompress: text longer than 262144 bytes"},
        {std::string(HANDSHAKE_CODE_MAX_CHARS + 1, 'A'), "handshake code too long: 65537 characters (at most 65536)"},
    };
    EXPECT_NE(padded, good);
    // Only the start is compared, because the rest of the message depends on the length of the
    // code.
    EXPECT_EQ(decoded(padded).rfind("error: audio stream error: sdp decode base64: ", 0), 0u) << decoded(padded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.substr(0, 40));
        EXPECT_EQ(decoded(c.code), "error: audio stream error: " + c.error);
    }
}

TEST(HandshakeCode, ASmallCodeCannotInflateWithoutBound) {
    // 8 MiB of zeros pack into a code of some 11,000 characters; the reader stops at its text limit.
    const std::string small_bomb = encoded(std::string(8u << 20, '\0'));
    // Makes sure the code is short enough to pass the length check, so the error below can come
    // only from the limit on the text.
    ASSERT_LE(small_bomb.size(), HANDSHAKE_CODE_MAX_CHARS);
    EXPECT_EQ(decoded(small_bomb), "error: audio stream error: sdp decompress: text longer than 262144 bytes");
}

TEST(HandshakeCode, OfferTextSplitsAtTheFirstLineFeed) {
    // Only the line feed separates, so a carriage return before it stays in the id. An empty id or
    // an empty SDP is accepted; a text without any line feed is not.
    const struct {
        std::string text;
        std::string id, sdp, error;
    } cases[] = {
        {format_offer_text("kq3x9z0c1v2b3n4m5l6k7j8h", SDP), "kq3x9z0c1v2b3n4m5l6k7j8h", SDP, ""},
        {"abc\n", "abc", "", ""},
        {"\nsdp\nmore", "", "sdp\nmore", ""},
        {"id\r\nsdp", "id\r", "sdp", ""},
        {"no line feed", "", "", "malformed offer code"},
        {"", "", "", "malformed offer code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        auto parsed = parse_offer_text(c.text);
        // An empty error field means that the case has to parse. Error cases leave the loop here,
        // before the parsed value is read.
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), AudioError::stream(c.error));
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->connection_id, c.id);
        EXPECT_EQ(parsed->sdp, c.sdp);
    }
}

TEST(HandshakeCode, AnswerTextSplitsAtTheFirstTwoLineFeeds) {
    // The error names the first part that is missing: without a line feed that is the guest id,
    // and with just one it is the SDP. With two, an empty SDP is accepted.
    const struct {
        std::string text;
        std::string id, guest, sdp, error;
    } cases[] = {
        {format_answer_text("kq3x", "z0c1", SDP), "kq3x", "z0c1", SDP, ""},
        {"a\nb\n", "a", "b", "", ""},
        {"a\nb\nline\nline", "a", "b", "line\nline", ""},
        {"a\r\nb\r\nsdp", "a\r", "b\r", "sdp", ""},
        {"", "", "", "", "malformed answer: missing guest_peer_id"},
        {"abc", "", "", "", "malformed answer: missing guest_peer_id"},
        {"abc\ndef", "", "", "", "malformed answer: missing sdp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        auto parsed = parse_answer_text(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed);
            // Compares the error value itself and not its displayed text, so the expected strings
            // here carry no prefix.
            EXPECT_EQ(parsed.error(), AudioError::stream(c.error));
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->connection_id, c.id);
        EXPECT_EQ(parsed->guest_peer_id, c.guest);
        EXPECT_EQ(parsed->sdp, c.sdp);
    }
}

}  // namespace
}  // namespace tessel::rtc
