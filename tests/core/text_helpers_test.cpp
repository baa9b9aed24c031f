// Checks the quoting of texts in messages and the Unicode white-space trim.
// Node ids in validation errors and strings in reader messages are shown through these.
#include <gtest/gtest.h>

#include "core/debug_quote.h"
#include "core/white_space.h"

namespace tessel {
namespace {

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
