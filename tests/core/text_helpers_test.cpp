// Checks the UTF-8 step, the quoting of texts in messages and the Unicode white-space trim.
// Node ids in validation errors and strings in reader messages are shown through these.
#include <gtest/gtest.h>

#include "core/debug_quote.h"
#include "core/outside_text.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace tessel {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesOnly) {
    struct Case {
        std::string text;
        char32_t code;
        std::size_t length;  // 0: not a valid sequence
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc2\x80", 0x80, 2},
        {"\xdf\xbf", 0x7ff, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xef\xbf\xbf", 0xffff, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\x80", 0, 0},                  // a stray continuation byte
        {"\xc0\xa0", 0, 0},              // an overlong space
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},          // overlong three bytes
        {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong four bytes
        {"\xed\xa0\x80", 0, 0},          // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},      // beyond U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xe2\x82", 0, 0},              // cut short
        {"\xe2\x28\xac", 0, 0},          // a continuation byte missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_quoted(c.text));
        const auto step = decode_utf8_at(c.text, 0);
        EXPECT_EQ(step.length, c.length);
        if (c.length > 0) EXPECT_EQ(step.code, c.code);
        EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size());
    }
}

TEST(Utf8Test, LossyFormAndEncoding) {
    EXPECT_EQ(utf8_lossy("h\xc3\xa9"), "h\xc3\xa9");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
    for (const char32_t code : {U'a', char32_t(0x7f), char32_t(0x80), char32_t(0x7ff), char32_t(0x800), char32_t(0xffff),
                                char32_t(0x10000), char32_t(0x10ffff)}) {
        std::string out;
        append_utf8(out, code);
        const auto step = decode_utf8_at(out, 0);
        EXPECT_EQ(step.code, code);
        EXPECT_EQ(step.length, out.size());
    }
    for (const char32_t code : {char32_t(0xd800), char32_t(0xdfff), char32_t(0x110000)}) {
        std::string out;
        append_utf8(out, code);
        EXPECT_EQ(out, "\xef\xbf\xbd");
    }
}

TEST(Utf8Test, SequenceStartStepsBackOverContinuationBytesOnly) {
    const std::string text = "a\xc3\xa9\xf0\x9f\x8e\xb5\x80\x80\x80\x80";  // a, é, 🎵, four stray continuation bytes
    struct Case {
        std::size_t at, start;
    };
    for (const Case c : {Case{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 4}, {10, 7}}) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(utf8_sequence_start(text, c.at), c.start);
    }
    EXPECT_EQ(utf8_sequence_start("\x80\x80", 1), 0u);  // never before the start
}

TEST(DebugQuoteTest, Table) {
    const std::pair<std::string, const char*> cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},         // a C1 control
        {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
        {"bad\xff", R"("bad\u{fffd}")"},
        {"\xe2\x82", R"("\u{fffd}\u{fffd}")"},  // a cut sequence
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(debug_quoted(text), quoted);
    }
}

// Outside text in errors and log lines: kept whole up to the bound, else a prefix that never splits a character and
// the whole length.
TEST(OutsideTextTest, CutsLongValuesToAPrefixWithTheirLength) {
    const std::string e_acute = "\xC3\xA9";  // two bytes
    struct Case {
        const char* name;
        std::string value;
        std::size_t keep;
        std::string expected;
    };
    const Case cases[] = {
        {"short", "conn-1", 64, "conn-1"},
        {"exactly the bound", std::string(64, 'a'), 64, std::string(64, 'a')},
        {"one byte over", std::string(65, 'a'), 64, std::string(64, 'a') + "\xE2\x80\xA6 (65 bytes)"},
        {"a quarter million", std::string(250000, 'c'), 64, std::string(64, 'c') + "\xE2\x80\xA6 (250000 bytes)"},
        {"character across the cut", "abc" + e_acute + "def", 4, "abc\xE2\x80\xA6 (8 bytes)"},
        {"character ending at the cut", "ab" + e_acute + "def", 4, "ab" + e_acute + "\xE2\x80\xA6 (7 bytes)"},
        {"stray byte at the cut", "abc\x80\x80xyz", 4, "abc\x80\xE2\x80\xA6 (8 bytes)"},
        {"empty", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cut = outside_text(c.value, c.keep);
        EXPECT_EQ(cut, c.expected);
        if (c.keep == OUTSIDE_TEXT_KEEP) EXPECT_LE(cut.size(), OUTSIDE_TEXT_MAX);
    }
    EXPECT_EQ(outside_text(std::string(1'000'000, 'x')).size(), OUTSIDE_TEXT_KEEP + 3 + std::string(" (1000000 bytes)").size());
}

TEST(WhiteSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {" 10.0.0.1 ", "10.0.0.1"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},                // no-break space, ideographic space
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},            // zero-width space is not white space
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
        {"\xff x \xff", "\xff x \xff"},                // invalid bytes stop the trim
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_white_space(text), trimmed);
    }
}

}  // namespace
}  // namespace tessel
