// Programs a test runs as processes of their own: a shell command whose output an independent tool gives
// (ffprobe, sox, flac, ... judging the files we write; secret-tool, openssl, ffmpeg), a program driven through its standard streams line by line
// (tessel-cmd as a developer or script uses it), and one that speaks tessel-cmd's JSON lines, answers and events
// collected by a reader thread (the WebRTC runs in a network namespace).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"

namespace tessel::test {

struct ToolResult {
    int status = -1;
    std::string out;
};

// `command` runs through the shell: its standard output and exit status (-1 when it did not exit by itself).
inline ToolResult command_output(const std::string& command) {
    ToolResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    int st = ::pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The same with stderr joined to stdout.
inline ToolResult run_tool(const std::string& command) { return command_output(command + " 2>&1"); }

// The path quoted for the shell.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// A running program with pipes to its standard input and output. Its standard error goes to a pipe of its own, to
// the test's, or nowhere. Ending the object closes the input and kills the program if it still runs; it is always
// reaped.
class ToolProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;
    enum class Errors { piped, inherited, dropped };

    // `argv[0]` is looked up on PATH; `environment` is set beside the test's own.
    ToolProcess(const std::vector<std::string>& argv, const Environment& environment, Errors errors) {
        int in[2], out[2], err[2] = {-1, -1};
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        if (errors == Errors::piped) {
            EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (errors == Errors::piped) ::dup2(err[1], 2);
            if (errors == Errors::dropped) ::dup2(::open("/dev/null", O_WRONLY), 2);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
        if (errors == Errors::piped) {
            ::close(err[1]);
            stderr_ = ::fdopen(err[0], "r");
        }
    }
    ~ToolProcess() {
        close_input();
        kill();
        if (stdout_ != nullptr) std::fclose(stdout_);
        if (stderr_ != nullptr) std::fclose(stderr_);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `line` and a line feed, all of it unless the program closed its input; false then.
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The next line of standard output (without its line feed); nothing at the end.
    std::optional<std::string> next_line() { return read_line(stdout_); }
    // The next line of a piped standard error (without its line feed); empty at the end.
    std::string stderr_line() { return read_line(stderr_).value_or(""); }
    // What a piped standard error holds now, without waiting (a process the program left behind may keep the pipe
    // open): for the message of a check on how the program ended, such as a sanitizer's report.
    std::string stderr_so_far() {
        if (stderr_ == nullptr) return {};
        const int fd = ::fileno(stderr_);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        return text;
    }
    // Every line of standard output up to the end; then the exit status.
    std::vector<std::string> lines_until_exit(int* status) {
        std::vector<std::string> lines;
        while (auto line = next_line()) lines.push_back(std::move(*line));
        ::waitpid(pid_, status, 0);
        pid_ = -1;
        return lines;
    }
    // Whether the program ended within `limit` (it is reaped then).
    bool ended_within(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit)) return false;
        pid_ = -1;
        return true;
    }
    // Kills a program that still runs and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static std::optional<std::string> read_line(FILE* stream) {
        if (stream == nullptr) return std::nullopt;
        char* buffer = nullptr;
        std::size_t size = 0;
        const ssize_t n = ::getline(&buffer, &size, stream);
        std::optional<std::string> line;
        if (n > 0) line.emplace(buffer, buffer[n - 1] == '\n' ? n - 1 : n);
        std::free(buffer);
        return line;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    FILE* stderr_ = nullptr;
};

// A program that speaks tessel-cmd's JSON lines: calls written, every line it prints kept by a reader thread, its
// answers and events waited for. The end of its input ends the run; one that hangs is killed after 15 s.
class ToolRun {
public:
    using Environment = ToolProcess::Environment;

#ifdef TESSEL_CMD
    // tessel-cmd (the test target names its path) on the virtual audio backend with further `options`, its store
    // files in `data_home`, its standard error dropped.
    explicit ToolRun(const std::filesystem::path& data_home, Environment environment = {},
                     const std::vector<std::string>& options = {})
        : ToolRun(with_options({TESSEL_CMD, "--virtual"}, options), with_data_home(std::move(environment), data_home),
                  ToolProcess::Errors::dropped) {}
#endif
    // Another program that speaks the same lines (a test peer), its standard error the test's.
    ToolRun(const std::vector<std::string>& argv, const Environment& environment,
            ToolProcess::Errors errors = ToolProcess::Errors::inherited)
        : process_(argv, environment, errors) {
        reader_ = std::thread([this] {
            while (auto line = process_.next_line()) {
                auto value = nlohmann::json::parse(*line, nullptr, false);
                std::lock_guard hold(mutex_);
                if (!value.is_discarded()) lines_.push_back(std::move(value));
                changed_.notify_all();
            }
        });
    }
    ~ToolRun() {
        process_.close_input();
        if (!process_.ended_within(std::chrono::seconds(15))) process_.kill();
        reader_.join();
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    pid_t pid() const { return process_.pid(); }

    // The answer to one call: {"ok": ...} or {"err": ...}; null when none came within `limit`.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        const int id = ++next_id_;
        EXPECT_TRUE(process_.send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
        nlohmann::json found;
        wait([&](const nlohmann::json& value) {
            if (!value.contains("id") || value["id"] != id) return false;
            found = value;
            return true;
        }, limit);
        return found;
    }
    // The payload of the first event of that name, or null when none came within `limit`.
    nlohmann::json event(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto found = events(name, 1, limit);
        return found.empty() ? nlohmann::json() : found.front();
    }
    // The payloads of the events of that name so far, once there are at least `count` (fewer after `limit`).
    std::vector<nlohmann::json> events(const std::string& name, std::size_t count,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::vector<nlohmann::json> found;
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, limit, [&] {
            found.clear();
            for (const auto& value : lines_)
                if (value.contains("event") && value["event"] == name) found.push_back(value["payload"]);
            return found.size() >= count;
        });
        return found;
    }
    // One figure of the run's /proc status in KiB ("VmRSS", "VmHWM") or as a count ("Threads"); -1 when unread.
    long status(const std::string& key) const {
        std::ifstream file("/proc/" + std::to_string(pid()) + "/status");
        std::string line;
        while (std::getline(file, line))
            if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        return -1;
    }

private:
    static Environment with_data_home(Environment environment, const std::filesystem::path& data_home) {
        environment.emplace_back("XDG_DATA_HOME", data_home.string());
        return environment;
    }
    static std::vector<std::string> with_options(std::vector<std::string> argv, const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    void wait(const std::function<bool(const nlohmann::json&)>& match, std::chrono::seconds limit) {
        std::unique_lock hold(mutex_);
        std::size_t seen = 0;
        changed_.wait_for(hold, limit, [&] {
            for (; seen < lines_.size(); ++seen)
                if (match(lines_[seen])) return true;
            return false;
        });
    }

    ToolProcess process_;
    int next_id_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
};

}  // namespace tessel::test
