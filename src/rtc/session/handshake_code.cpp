// Packing and unpacking of the manual handshake codes through zlib's raw DEFLATE (negative window bits: no zlib
// header or checksum), and the split of the offer and answer texts.
#include "rtc/session/handshake_code.h"

#include <zlib.h>

#include <array>

#include "core/base64.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace tessel::rtc {
namespace {

// Packs a text into a URL-safe base64 code and unpacks it again, and joins and splits the
// line-separated texts of offers and answers. Both directions run zlib in a loop over a fixed
// buffer of this size, appending what each call produced until the stream ends, and release the
// zlib state on each way out after a successful init. Unpacking also bounds the code's length and
// the unpacked size, and checks that the result is UTF-8.
constexpr std::size_t BUFFER_BYTES = 32768;

// The code's base64 faults as the codes have always worded them.
std::string describe(const Base64Fault& fault) {
    // std::to_string gives the byte's decimal value, so a stray '!' is reported as symbol 33.
    const std::string byte = std::to_string(fault.byte);
    const std::string at = std::to_string(fault.at);
    switch (fault.kind) {
        case Base64Fault::Kind::Symbol: return "Invalid symbol " + byte + ", offset " + at + ".";
        case Base64Fault::Kind::Length: return "Invalid input length: " + at;
        case Base64Fault::Kind::LastSymbol: return "Invalid last symbol " + byte + ", offset " + at + ".";
        case Base64Fault::Kind::Padding: break;
    }
    return "Invalid padding";
}
// Packing and unpacking must agree on the sign: a positive value on one side would bring in a zlib
// header the other does not handle. 15 is the largest window, 32 KiB.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;

std::string zlib_text(const z_stream& stream, int code) {
    // zlib does not set a message for every failure, so the numeric code stands in when there is
    // none.
    if (stream.msg != nullptr) return stream.msg;
    return "zlib error " + std::to_string(code);
}

}  // namespace

Expected<std::string, AudioError> encode_handshake_code(std::string_view text) {
    // Zeroed fields make zlib use its default allocators.
    z_stream stream{};
    if (const int rc = deflateInit2(&stream, 9, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY);
        rc != Z_OK)
        return Unexpected(AudioError::stream("sdp compress: " + zlib_text(stream, rc)));
    std::vector<std::uint8_t> packed;
    std::array<std::uint8_t, BUFFER_BYTES> buffer;
    // next_in may be declared without const, but deflate only reads the input; the text has to
    // stay alive until the loop ends.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    // Z_FINISH with the whole text in memory: every call either makes progress or ends the stream.
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        rc = deflate(&stream, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            // Read from the stream before deflateEnd tears it down.
            std::string why = zlib_text(stream, rc);
            deflateEnd(&stream);
            return Unexpected(AudioError::stream("sdp compress finish: " + why));
        }
        // Only the filled part is taken. A packed size of 40000 bytes arrives as 32768, then 7232
        // with 25536 left in avail_out. An empty text still produces a final block, so its code is
        // not empty.
        packed.insert(packed.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
    }
    deflateEnd(&stream);
    return base64_encode(packed, Base64Alphabet::UrlSafe);
}

Expected<std::string, AudioError> decode_handshake_code(std::string_view code) {
    // Measured before trimming, so surrounding white space counts, and an overlong code is refused
    // before any decoding work.
    if (code.size() > HANDSHAKE_CODE_MAX_CHARS)
        return Unexpected(AudioError::stream("handshake code too long: " + std::to_string(code.size()) +
                                             " characters (at most " + std::to_string(HANDSHAKE_CODE_MAX_CHARS) +
                                             ")"));
    auto bytes = base64_read(trim_white_space(code), Base64Alphabet::UrlSafe);
    if (!bytes) return Unexpected(AudioError::stream("sdp decode base64: " + describe(bytes.error())));

    z_stream stream{};
    if (const int rc = inflateInit2(&stream, RAW_DEFLATE_WINDOW_BITS); rc != Z_OK)
        return Unexpected(AudioError::stream("sdp decompress: " + zlib_text(stream, rc)));
    stream.next_in = bytes->data();
    stream.avail_in = static_cast<uInt>(bytes->size());
    std::string text;
    std::array<char, BUFFER_BYTES> buffer{};
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - stream.avail_out;
        // A stream cut short before its final block (Z_BUF_ERROR with no input left) is as corrupt as bad data.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            return Unexpected(AudioError::stream("sdp decompress: corrupt deflate stream"));
        }
        // Checked before each append, so a short code that expands enormously stops here: text
        // never exceeds the limit, with at most one buffer more unpacked.
        if (text.size() + produced > HANDSHAKE_TEXT_MAX_BYTES) {
            inflateEnd(&stream);
            return Unexpected(AudioError::stream("sdp decompress: text longer than " +
                                                 std::to_string(HANDSHAKE_TEXT_MAX_BYTES) + " bytes"));
        }
        text.append(buffer.data(), produced);
    }
    inflateEnd(&stream);
    // Checked once on the whole text, because a multi-byte character may be split between two
    // buffers.
    if (!is_valid_utf8(text)) return Unexpected(AudioError::stream("sdp decompress: stream did not contain valid UTF-8"));
    return text;
}

// The id must hold no line feed, since parse_offer_text cuts at the first one.
std::string format_offer_text(std::string_view connection_id, std::string_view sdp) {
    std::string text(connection_id);
    text += '\n';
    text += sdp;
    return text;
}

Expected<OfferText, AudioError> parse_offer_text(std::string_view text) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return Unexpected(AudioError::stream("malformed offer code"));
    // Later line feeds stay in the SDP: "id\nv=0\ns=-" gives "id" and "v=0\ns=-". Neither part is
    // checked here, so either may come back empty.
    return OfferText{std::string(text.substr(0, lf)), std::string(text.substr(lf + 1))};
}

// The SDP goes last because it has line breaks of its own; the two ids before it must have none.
std::string format_answer_text(std::string_view connection_id, std::string_view guest_peer_id, std::string_view sdp) {
    std::string text(connection_id);
    text += '\n';
    text += guest_peer_id;
    text += '\n';
    text += sdp;
    return text;
}

Expected<AnswerText, AudioError> parse_answer_text(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos)
        return Unexpected(AudioError::stream("malformed answer: missing guest_peer_id"));
    const auto second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return Unexpected(AudioError::stream("malformed answer: missing sdp"));
    // For "a\nb\nv=0", first is 1 and second is 3: the guest id is 3 - 1 - 1 = 1 character from
    // position 2, and the SDP starts at 4.
    return AnswerText{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                      std::string(text.substr(second + 1))};
}

}  // namespace tessel::rtc
