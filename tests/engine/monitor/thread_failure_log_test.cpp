// Failures of the engine's own threads leave a log line with their reason: a meter-tick or watchdog thread that
// cannot be created (the pipeline runs on without it), and a flagged worker whose body ends by an exception.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/worker_handle.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/failing_calls.h"

namespace tessel {
namespace {

// The log lines whose message starts with `message`.
std::vector<log::LogEntry> lines_starting(const std::string& message) {
    std::vector<log::LogEntry> out;
    // rfind with start position 0 can match nowhere but at index 0, so this is a prefix test that
    // doesn't search the rest of each message.
    for (auto& entry : log::get_logs())
        if (entry.message.rfind(message, 0) == 0) out.push_back(entry);
    return out;
}

// The thread-start switch and the log outlive a single test. SetUp empties the log so that line
// counts start at zero, and TearDown turns the failure off even when an assertion leaves a test
// early, so later tests can start threads again.
struct ThreadFailureLog : ::testing::Test {
    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
    }
    void TearDown() override { test::fail_thread_starts(false); }
};

TEST_F(ThreadFailureLog, MonitorThreadThatCannotStartIsLoggedWithTheSystemText) {
    EnginePipelineServices services(std::make_shared<VirtualAudioHost>());
    // The expected text comes from strerror and not from a literal, because its wording differs
    // between platforms.
    const std::string reason = std::strerror(EAGAIN);
    struct Case {
        const char* message;
        std::function<std::optional<WorkerHandle>()> spawn;
    };
    const Case cases[] = {
        {"meter-tick thread could not start", [&] { return services.spawn_meter_tick_thread(AppHandle{}, {}); }},
        {"watchdog thread could not start", [&] { return services.spawn_watchdog_thread({}, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        log::clear_logs();
        // Starts fail just around the spawn call; the switch is off again before the checks, which
        // may leave the loop body.
        test::fail_thread_starts(true);
        auto worker = c.spawn();
        test::fail_thread_starts(false);
        EXPECT_FALSE(worker) << "no handle for a thread that did not start";
        const auto lines = lines_starting(c.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_NE(lines[0].message.find(reason), std::string::npos) << lines[0].message;

        // With threads available again the same call starts one, and logs nothing.
        log::clear_logs();
        auto started = c.spawn();
        ASSERT_TRUE(started);
        // Joining before the log is read means the thread can add no line after the check.
        stop_and_join_worker(*started);
        EXPECT_TRUE(lines_starting(c.message).empty());
    }
}

TEST_F(ThreadFailureLog, WorkerEndingByAnExceptionLogsItsNameAndReason) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* reason;  // none: the worker ends normally
    };
    // The three ways a body can end: a std::exception, whose what() text must be in the line, a
    // thrown int, which has no text and gets a fixed phrase, and a normal return, which logs
    // nothing.
    const Case cases[] = {
        {"recorder:/tmp/a.wav", [] { throw std::runtime_error("encoder state lost"); }, "encoder state lost"},
        {"file:n1", [] { throw 42; }, "an exception that is not a std::exception"},
        {"meter-tick", [] {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::clear_logs();
        // The body is copied into the closure, so the worker thread doesn't depend on the table
        // entry. It ignores the stop flag and ends by itself.
        auto worker = spawn_worker(c.name, new_stop_flag(), [body = c.body](std::atomic<bool>&) { body(); });
        ASSERT_TRUE(worker) << worker.error();
        // The line is written from the worker thread, so the log is settled only after the join.
        stop_and_join_worker(*worker);
        const auto lines = lines_starting("worker thread ended by an exception");
        if (!c.reason) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_NE(lines[0].message.find(std::string("thread=\"") + c.name + "\""), std::string::npos)
            << lines[0].message;
        EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << lines[0].message;
    }
}

TEST_F(ThreadFailureLog, WorkerThatCannotStartFailsWithTheSystemText) {
    test::fail_thread_starts(true);
    // Here the caller gets the reason in the returned error, whereas the monitor thread spawners
    // above return an empty optional and log it.
    auto worker = spawn_worker("recorder:x", new_stop_flag(), [](std::atomic<bool>&) {});
    test::fail_thread_starts(false);
    ASSERT_FALSE(worker);
    EXPECT_NE(worker.error().find(std::strerror(EAGAIN)), std::string::npos) << worker.error();
}

}  // namespace
}  // namespace tessel
