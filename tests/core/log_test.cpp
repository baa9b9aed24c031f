// The log ring, the filter directives and the message layout read back by get_logs.
#include "core/log.h"
#include "core/thread_name.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessel::log {
namespace {

// Sends events through the log's public calls and checks what get_logs, enabled, format_message
// and to_json return, or what a forked child prints to its console. The filter and the ring
// outlive a single test, so this fixture resets both before and after each of its tests, and a
// test may change them freely. The console is switched off, which leaves the ring as the place to
// look. Environment variables are tried only in child processes, so the test process keeps its own
// settings.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_console(false);
        set_filter("info");
        clear_logs();
    }
    void TearDown() override {
        set_filter("info");
        clear_logs();
    }
};

TEST_F(LogTest, RingKeepsTheNewest2000Entries) {
    // One event more than the ring holds, so exactly the first, i=0, is pushed out.
    for (int i = 0; i < 2001; ++i) info("t", "event", {field("i", i)});
    auto logs = get_logs();
    ASSERT_EQ(logs.size(), LOG_RING_CAPACITY);
    EXPECT_EQ(logs.front().message, "event i=1");
    EXPECT_EQ(logs.back().message, "event i=2000");
}

TEST_F(LogTest, ReadingLeavesTheRingAndClearEmptiesIt) {
    EXPECT_TRUE(get_logs().empty());
    info("t", "one");
    // Two reads in a row give the same entries, so get_logs copies and does not drain.
    EXPECT_EQ(get_logs(), get_logs());
    clear_logs();
    EXPECT_TRUE(get_logs().empty());
    warn("t", "two");
    auto logs = get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, Level::Warn);
    EXPECT_EQ(logs[0].target, "t");
    // The bound rules out a time left at zero and a count of seconds since 1970, which has only
    // ten digits.
    EXPECT_GT(logs[0].at, 1'600'000'000'000u);
}

TEST_F(LogTest, MessageLayoutOfFields) {
    struct Case {
        std::string expected;
        std::string got;
    };
    // field() puts text in quotes and escapes it, display() writes it bare; numbers and booleans
    // have no quotes either way. A whole double keeps its `.0`. With an empty message the space
    // before the first field remains.
    Case cases[] = {
        {"crash log path=/tmp/x/crashes.jsonl", format_message("crash log", {display("path", "/tmp/x/crashes.jsonl")})},
        {"m name=\"say \\\"hi\\\"\"", format_message("m", {field("name", "say \"hi\"")})},
        {"m rate=48000 gain=-3 ok=true", format_message("m", {field("rate", 48000u), field("gain", -3), field("ok", true)})},
        {"m ratio=2.0 q=0.707", format_message("m", {field("ratio", 2.0), field("q", 0.707)})},
        {" a=1", format_message("", {field("a", 1)})},
        {"m s=\"a\\nb\\tc\\\\\"", format_message("m", {field("s", "a\nb\tc\\")})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(LogTest, FilterDirectives) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool passes;
    };
    // A bare level is the default for targets that no directive names; without one they are off,
    // even for errors. `target=level` covers the target and what lies below it after `::`, so
    // `audiox` does not fall under `audio` and gets the default. The more specific target wins:
    // under `a=debug,a::b=off`, `a::b::c` is silent while `a::c` logs at debug.
    const Case cases[] = {
        {"info", Level::Debug, "qova_tessel_lib::audio", false},
        {"info", Level::Info, "qova_tessel_lib::audio", true},
        {"info", Level::Error, "x", true},
        {"warn,qova_tessel_lib::audio=debug", Level::Debug, "qova_tessel_lib::audio::engine", true},
        {"warn,qova_tessel_lib::audio=debug", Level::Trace, "qova_tessel_lib::audio::engine", false},
        {"warn,qova_tessel_lib::audio=debug", Level::Info, "qova_tessel_lib::audiox", false},
        {"warn,qova_tessel_lib::audio=debug", Level::Info, "qova_tessel_lib::commands", false},
        {"qova_tessel_lib::commands=trace", Level::Trace, "qova_tessel_lib::commands", true},
        {"qova_tessel_lib::commands=trace", Level::Error, "other", false},
        {"a=debug,a::b=off", Level::Error, "a::b::c", false},
        {"a=debug,a::b=off", Level::Debug, "a::c", true},
        // invalid directives fall back to "info" as a whole
        {"lou$d", Level::Info, "x", true},
        {"lou$d", Level::Debug, "x", false},
        {"a=loud", Level::Debug, "a", false},
        {"a=debug,=", Level::Debug, "a", false},
        {"", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        set_filter(c.filter);
        EXPECT_EQ(enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
    }
}

// Under tr_TR the C library lower-cases "I" to itself: the level words are folded byte by byte instead.
TEST_F(LogTest, LevelWordsReadTheSameInATurkishLocale) {
    // Copied into a string because the next setlocale call may overwrite the storage behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    if (!std::setlocale(LC_CTYPE, "tr_TR.UTF-8")) {
        // On CI a missing locale is a failure, since a skip there could go unnoticed; elsewhere
        // the test is only skipped.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "tr_TR.UTF-8 is not generated";
        GTEST_SKIP() << "tr_TR.UTF-8 is not generated (scripts/install-deps makes it)";
    }
    // The result is stored and the locale put back before the first check, so the Turkish rules
    // apply to the parsing alone and do not reach later tests. INFO is the word with the critical
    // letter.
    const bool read = set_filter("WARN,Qova_Tessel_Lib::Audio=INFO");
    std::setlocale(LC_CTYPE, before.c_str());
    EXPECT_TRUE(read);
    EXPECT_TRUE(enabled(Level::Info, "Qova_Tessel_Lib::Audio"));
    // Tells a filter that was really read from the fallback: under "info" this event would pass,
    // under the default WARN it does not.
    EXPECT_FALSE(enabled(Level::Info, "other"));
}

TEST_F(LogTest, FilteredEventsNeverReachTheRing) {
    debug("qova_tessel_lib::audio", "hidden");
    EXPECT_TRUE(get_logs().empty());
    // A new filter acts on later events only; the one dropped above does not come back.
    set_filter("info,qova_tessel_lib::audio=debug");
    debug("qova_tessel_lib::audio", "shown");
    debug("qova_tessel_lib::commands", "hidden");
    auto logs = get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "shown");
}

TEST_F(LogTest, EntryJsonKeepsMemberOrder) {
    LogEntry e{12, Level::Warn, "t::u", "say \"x\""};
    EXPECT_EQ(to_json(e), R"({"at":12,"level":"WARN","target":"t::u","message":"say \"x\""})");
}

// What install() makes of the environment, seen on the console of a child process that installs the log afresh:
// TESSEL_LOG's directives (an invalid one gives "info") and NO_COLOR (set and not empty: no colour codes).
std::string console_of_child(const std::optional<std::string>& filter, const std::optional<std::string>& no_colour) {
    // out[0] is the end the parent reads from, out[1] the end that becomes the child's stdout.
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // A forked child can change its environment and install the log without touching the parent,
    // so the cases do not affect each other.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // No value means the variable is removed, not just left alone: the test run itself may
        // have been started with it set.
        if (filter) ::setenv(FILTER_ENV, filter->c_str(), 1); else ::unsetenv(FILTER_ENV);
        if (no_colour) ::setenv("NO_COLOR", no_colour->c_str(), 1); else ::unsetenv("NO_COLOR");
        install();
        debug("qova_tessel_lib::audio", "audio-debug");
        debug("qova_tessel_lib::shell", "shell-debug");
        info("qova_tessel_lib::shell", "shell-info");
        trace("qova_tessel_lib::audio", "audio-trace");
        // Stdout is a pipe here and so fully buffered, and _Exit does not flush it; without this
        // line the output could be lost.
        std::fflush(stdout);
        // _Exit ends the child at once, with no exit handlers or static destructors, and keeps it
        // from returning into the test runner as a second copy.
        std::_Exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own copy first; otherwise this loop would wait for ever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // The wait comes after the reading: a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST(LogEnvironment, TesselLogFiltersAndNoColorTurnsColoursOff) {
    // For both variables nullopt means unset and "" means set but empty, two states that NO_COLOR
    // has to tell apart.
    const struct {
        const char* name;
        std::optional<std::string> filter;
        std::optional<std::string> no_colour;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
        bool colour;
    } cases[] = {
        {"no variables", std::nullopt, std::nullopt, {"shell-info"}, {"audio-debug", "shell-debug", "audio-trace"}, true},
        {"debug", "debug", std::nullopt, {"audio-debug", "shell-debug", "shell-info"}, {"audio-trace"}, true},
        {"one target at debug", "info,qova_tessel_lib::audio=debug", std::nullopt, {"audio-debug", "shell-info"},
         {"shell-debug", "audio-trace"}, true},
        {"warn hides info", "warn", std::nullopt, {}, {"shell-info", "audio-debug"}, true},
        {"an invalid filter falls back to info", "info,qova_tessel_lib::audio=loud", std::nullopt, {"shell-info"},
         {"audio-debug", "shell-debug"}, true},
        {"NO_COLOR set", std::nullopt, "1", {"shell-info"}, {"audio-debug"}, false},
        {"NO_COLOR empty keeps colours", std::nullopt, "", {"shell-info"}, {"audio-debug"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string console = console_of_child(c.filter, c.no_colour);
        for (const auto& line : c.shown) EXPECT_NE(console.find(line), std::string::npos) << line << " in\n" << console;
        for (const auto& line : c.hidden) EXPECT_EQ(console.find(line), std::string::npos) << line << " in\n" << console;
        // `\x1b[` opens a terminal colour sequence. The check is left out when no line is
        // expected, as there would be nothing to colour.
        if (!c.shown.empty()) EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.colour) << console;
    }
}

TEST(ThreadName, FullNameKeptAndOsNameCut) {
    EXPECT_EQ(os_thread_name("meter-tick"), "meter-tick");
    // The system name is cut to 15 bytes: `recorder:` takes 9 and `/home/` the other 6.
    EXPECT_EQ(os_thread_name("recorder:/home/user/take.wav"), "recorder:/home/");
    // "é" is two bytes: a cut inside it backs up to the lead byte.
    EXPECT_EQ(os_thread_name("speaker:4800000é"), "speaker:4800000");
    // 14 bytes stand before the "é", so a cut at 15 would keep only half of it; the name ends at
    // 14 instead.
    EXPECT_EQ(os_thread_name("speaker:480000é"), "speaker:480000");
    std::string seen;
    // The name is read inside the new thread, and the join below must come before `seen` is used,
    // as the thread writes to it by reference.
    auto t = spawn_named("recorder:/home/user/take.wav", [&] { seen = current_thread_name(); });
    t.join();
    EXPECT_EQ(seen, "recorder:/home/user/take.wav");
}

// Outside text cannot make a log line or the ring as large as it likes: a 250,000-byte field keeps its first
// LOG_FIELD_KEEP bytes and its length, a message of many long fields is cut as a whole, and entries at the largest
// message leave the ring within its byte bound (oldest first), newest kept.
TEST_F(LogTest, OutsideTextIsBoundedInEveryLineAndInTheRing) {
    info("t", "answer refused", {field("peer", std::string(250'000, 'p'))});
    auto logs = get_logs();
    ASSERT_EQ(logs.size(), 1u);
    // The three escaped bytes are the UTF-8 ellipsis. The note after it gives the length before
    // the cut, and the closing quote follows the note.
    EXPECT_EQ(logs[0].message, "answer refused peer=\"" + std::string(LOG_FIELD_KEEP, 'p') + "\xE2\x80\xA6 (250000 bytes)\"");

    // Exactly as long as a field may be, so no single field is shortened and only the cut of the
    // whole message is at work.
    const std::string id(LOG_FIELD_KEEP, 'n');
    auto wide = [&](int i) {
        info("t", "offer", {field("i", i), display("a", id), display("b", id), display("c", id), display("d", id),
                            display("e", id), display("f", id), display("g", id), display("h", id), display("k", id)});
    };
    clear_logs();
    wide(0);
    logs = get_logs();
    ASSERT_EQ(logs.size(), 1u);
    // Each of the nine text fields adds a space, a one-letter key and `=`, hence the 3, before its
    // LOG_FIELD_KEEP bytes.
    const std::size_t uncut = std::string("offer i=0").size() + 9 * (3 + LOG_FIELD_KEEP);
    EXPECT_EQ(logs[0].message.substr(LOG_MESSAGE_KEEP), "\xE2\x80\xA6 (" + std::to_string(uncut) + " bytes)");
    const std::size_t largest = logs[0].message.size();
    // The 32 leaves room for the ellipsis and the byte count that are added after the cut.
    EXPECT_LE(largest, LOG_MESSAGE_KEEP + 32);

    // Starts at 1 because entry 0 is already in the ring.
    for (int i = 1; i < 2000; ++i) wide(i);
    logs = get_logs();
    std::size_t bytes = 0;
    for (const auto& entry : logs) bytes += entry.target.size() + entry.message.size();
    EXPECT_LE(bytes, LOG_RING_MAX_BYTES);
    EXPECT_GT(bytes, LOG_RING_MAX_BYTES - largest - 1);  // full: only what one more entry needs is left
    // The `+ 1` is the target "t", which counts towards the bound along with the message. The
    // division rounds down since only whole entries are kept, and it relies on the wide messages
    // being equally long after the cut.
    EXPECT_EQ(logs.size(), LOG_RING_MAX_BYTES / (largest + 1));
    // rfind with position 0 matches only at the start; the space after 1999 makes sure the number
    // is complete.
    EXPECT_EQ(logs.back().message.rfind("offer i=1999 ", 0), 0u);

    // Small entries after a clear fill all 2000 places again.
    clear_logs();
    // With entries this short the limit on their number applies before the byte bound does.
    for (int i = 0; i < 2000; ++i) info("t", "small");
    EXPECT_EQ(get_logs().size(), LOG_RING_CAPACITY);
}

}  // namespace
}  // namespace tessel::log
