// Starts the real qova-tessel executable on the virtual device layer, waits until it reports its start, asks it to
// end with SIGTERM and checks that it ends cleanly: the whole start-up and shutdown path, outside any test harness.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/tool_run.h"

extern char** environ;

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 10s;

// The running executable with its standard output on a pipe; killed and reaped if a check fails first.
class RunningApp {
public:
    RunningApp() {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("TESSEL_AUDIO_BACKEND=")) env_text.emplace_back(*e);
        env_text.emplace_back("TESSEL_AUDIO_BACKEND=virtual");
        env_text.emplace_back("NO_COLOR=1");
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        char headless[] = "--headless";
        char* argv[] = {const_cast<char*>(TESSEL_APP_BINARY), headless, nullptr};
        if (posix_spawn(&pid_, TESSEL_APP_BINARY, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~RunningApp() {
        if (pid_ > 0) test::stop_child_process(pid_);
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text` or the deadline passes.
    bool wait_for_output(const std::string& text) {
        const auto until = Clock::now() + DEADLINE;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends the signal (to the process, or to each of its threads in turn) and waits for the exit; the wait status,
    // or none when it did not end in time.
    std::optional<int> terminate(bool every_thread = false, int signal = SIGTERM) {
        if (every_thread) {
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task"))
                ::syscall(SYS_tgkill, pid_, std::stoi(task.path().filename().string()), signal);
        } else {
            ::kill(pid_, signal);
        }
        const auto until = Clock::now() + DEADLINE;
        while (Clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

void expect_clean_exit(const std::optional<int>& status) {
    ASSERT_TRUE(status.has_value()) << "still running " << DEADLINE.count() << " s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(AppSmoke, StartsHeadlessOnTheVirtualBackendAndEndsOnSigterm) {
    RunningApp app;
    ASSERT_TRUE(app.started()) << "could not start " << TESSEL_APP_BINARY;
    ASSERT_TRUE(app.wait_for_output("app started")) << app.output();
    ASSERT_TRUE(app.wait_for_output("audio thread started")) << app.output();
    expect_clean_exit(app.terminate());
}

// FFmpeg is opened by the first decoder and the WebRTC libraries by the first peer connection, not at the start: a
// core that has done neither has none of them (nor what they bring) mapped.
TEST(AppSmoke, StartsWithoutTheFileDecodersOrWebrtcLibraries) {
    RunningApp app;
    ASSERT_TRUE(app.started()) << "could not start " << TESSEL_APP_BINARY;
    ASSERT_TRUE(app.wait_for_output("audio thread started")) << app.output();
    std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
    ASSERT_TRUE(maps) << "cannot read the program's mappings";
    std::string line;
    std::size_t lines = 0;
    while (std::getline(maps, line)) {
        ++lines;
        for (const char* library : {"libavformat.so", "libavcodec.so", "libavutil.so", "libgstsdp-1.0.so",
                                    "libgstwebrtc-1.0.so", "libgstsctp-1.0.so", "libnice.so"})
            EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);
    expect_clean_exit(app.terminate());
}

// The kernel may hand the signal to any thread that does not block it, a library's own among them: whichever
// thread takes it, the application ends as asked.
TEST(AppSmoke, EndsCleanlyWhicheverThreadTheSigtermReaches) {
    RunningApp app;
    ASSERT_TRUE(app.started()) << "could not start " << TESSEL_APP_BINARY;
    ASSERT_TRUE(app.wait_for_output("audio thread started")) << app.output();
    expect_clean_exit(app.terminate(true));
}

// Each stop signal (SIGHUP: the session ended) ends the application cleanly, and the log names it.
TEST(AppSmoke, EachStopSignalEndsCleanlyAndIsNamedInTheLog) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        RunningApp app;
        ASSERT_TRUE(app.started()) << "could not start " << TESSEL_APP_BINARY;
        ASSERT_TRUE(app.wait_for_output("audio thread started")) << app.output();
        expect_clean_exit(app.terminate(false, signal));
        EXPECT_TRUE(app.wait_for_output(std::string("application ending reason=") + name)) << app.output();
    }
}

// Without a display the application stops at once and says what it needs.
TEST(AppSmoke, WithoutADisplayFailsAtOnceNamingBothVariables) {
    const auto started = Clock::now();
    std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY TESSEL_AUDIO_BACKEND=virtual '") +
                          TESSEL_APP_BINARY + "' 2>&1; echo \"exit=$?\"";
    const std::string text = test::command_output(command).out;
    EXPECT_LT(Clock::now() - started, DEADLINE);
    EXPECT_NE(text.find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos) << text;
    EXPECT_NE(text.find("exit=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("audio thread started"), std::string::npos) << text;  // it stopped before the core
}

}  // namespace
}  // namespace tessel
