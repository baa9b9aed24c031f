// Checks the three renderings of AudioError (display, diagnostic, JSON) for every variant.
// The display texts are what commands return to the front-end.
#include "core/audio_error.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// A table of errors with their expected texts drives the main test, and two further tests feed in
// control characters and a broken byte. Display puts a fixed prefix before the message. The
// diagnostic form names the variant and quotes the escaped message, or gives the bare name when
// there is none. The JSON form is the display text as one JSON string, not an object.
struct ErrorCase {
    AudioError error;
    const char* display;
    // Expected values with escapes are raw literals, so a backslash and n there are two
    // characters, not a newline.
    const char* diagnostic;
    const char* json;
};

TEST(AudioErrorTest, RendersEveryVariant) {
    const ErrorCase cases[] = {
        {AudioError::device("device not found: Mic"), "audio device error: device not found: Mic",
         R"(Device("device not found: Mic"))", R"("audio device error: device not found: Mic")"},
        {AudioError::host("wasapi: x"), "audio host error: wasapi: x", R"(Host("wasapi: x"))",
         R"("audio host error: wasapi: x")"},
        {AudioError::stream("AAC recording is macOS-only"), "audio stream error: AAC recording is macOS-only",
         R"(Stream("AAC recording is macOS-only"))", R"("audio stream error: AAC recording is macOS-only")"},
        {AudioError::plugin("editor"), "plugin error: editor", R"(Plugin("editor"))", R"("plugin error: editor")"},
        {AudioError::validation("no routing"), "invalid graph: no routing", R"(Validation("no routing"))",
         R"("invalid graph: no routing")"},
        {AudioError::not_running(), "not running", "NotRunning", R"("not running")"},
        {AudioError::already_running(), "already running", "AlreadyRunning", R"("already running")"},
        // The text is kept as given: no trimming, no quoting in the display form.
        {AudioError::validation(" a \"b\"\n"), "invalid graph:  a \"b\"\n", R"(Validation(" a \"b\"\n"))",
         R"("invalid graph:  a \"b\"\n")"},
        {AudioError::stream("back\\slash\ttab"), "audio stream error: back\\slash\ttab",
         R"(Stream("back\\slash\ttab"))", R"("audio stream error: back\\slash\ttab")"},
    };
    for (const auto& c : cases) {
        // The expectations don't stop the loop, so the trace tells which row a mismatch belongs
        // to.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        EXPECT_EQ(c.error.to_json(), c.json);
    }
}

TEST(AudioErrorTest, DiagnosticOfMultiLineTextStaysOnOneLine) {
    auto diagnostic = AudioError::device("line one\nline two\r\x01").diagnostic();
    // Newline and carriage return have short escapes; byte 0x01 has none and becomes its hex value
    // in braces, without leading zeros.
    EXPECT_EQ(diagnostic, R"(Device("line one\nline two\r\u{1}"))");
    EXPECT_EQ(diagnostic.find('\n'), std::string::npos);
}

TEST(AudioErrorTest, JsonFormOfInvalidUtf8IsStillJson) {
    auto json = AudioError::device(std::string("bad \xff byte")).to_json();
    // 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(json, "\"audio device error: bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tessel
