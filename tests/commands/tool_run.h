// A running tessel-cmd for the tests that drive it as a separate process (the WebRTC runs in a network
// namespace): calls written as JSON lines, every line it prints kept by a reader thread, its events waited for.
#pragma once

#include <fcntl.h>
#include <signal.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"

namespace tessel::test {

class ToolRun {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // tessel-cmd on the virtual audio backend, its store files in `data_home`, its standard error dropped.
    explicit ToolRun(const std::filesystem::path& data_home, Environment environment = {}) {
        environment.emplace_back("XDG_DATA_HOME", data_home.string());
        spawn({TESSEL_CMD, "--virtual"}, environment, true);
    }
    // Another program that speaks the same lines (a test peer), its standard error kept.
    ToolRun(const std::vector<std::string>& argv, const Environment& environment) { spawn(argv, environment, false); }
    ~ToolRun() {
        if (stdin_ >= 0) ::close(stdin_);
        // The end of input ends the run; one that hangs is killed.
        bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(15));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    pid_t pid() const { return pid_; }

    // The answer to one call: {"ok": ...} or {"err": ...}; null when none came within `limit`.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        const int id = ++next_id_;
        const std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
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
        std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(file, line))
            if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        return -1;
    }

private:
    void spawn(const std::vector<std::string>& argv, const Environment& environment, bool quiet) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (quiet) ::dup2(::open("/dev/null", O_WRONLY), 2);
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
        reader_ = std::thread([this, fd = out[0]] {
            FILE* stream = ::fdopen(fd, "r");
            char* buffer = nullptr;
            std::size_t size = 0;
            ssize_t n = 0;
            while ((n = ::getline(&buffer, &size, stream)) > 0) {
                auto value = nlohmann::json::parse(std::string(buffer, static_cast<std::size_t>(n)), nullptr, false);
                std::lock_guard hold(mutex_);
                if (!value.is_discarded()) lines_.push_back(std::move(value));
                changed_.notify_all();
            }
            std::free(buffer);
            std::fclose(stream);
        });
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

    pid_t pid_ = -1;
    int stdin_ = -1;
    int next_id_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
};

}  // namespace tessel::test
