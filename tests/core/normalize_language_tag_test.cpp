// Checks the language-tag rule on accepted and refused codes.
// Every TTS stream key and every tts node's language goes through this function.
#include "core/normalize_language_tag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessel {
namespace {

struct TagCase {
    std::string input;
    std::optional<std::string> expected;
};

TEST(NormalizeLanguageTagTest, Table) {
    const TagCase cases[] = {
        {" EN_us ", "en-us"},
        {"pt-BR", "pt-br"},
        {"zh-Hant-TW", "zh-hant-tw"},
        {"es-419", "es-419"},
        {"eng", "eng"},
        {"en-US-2x", "en-us-2x"},
        {"\t\u00a0de\u3000", "de"},  // Unicode white space around it
        {"und", std::nullopt},
        {"AUTO", std::nullopt},
        {"Unknown", std::nullopt},
        {"auto_detect", std::nullopt},
        {"e", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"en-", std::nullopt},
        {"-en", std::nullopt},
        {"en--us", std::nullopt},
        {"en-u", std::nullopt},
        {"en-abcdefgh", "en-abcdefgh"},
        {"en-abcdefghi", std::nullopt},
        {"1en", std::nullopt},
        {"engl", std::nullopt},
        {"en us", std::nullopt},
        {"\xc3\xa9n", std::nullopt},  // a non-ASCII letter
        // 35 bytes of valid subtags pass, 36 do not.
        {"en-abcdefgh-abcdefgh-abcdefgh-abcde", "en-abcdefgh-abcdefgh-abcdefgh-abcde"},
        {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: [" + c.input + "]");
        EXPECT_EQ(normalize_language_tag(c.input), c.expected);
    }
}

}  // namespace
}  // namespace tessel
