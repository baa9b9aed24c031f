// Helpers of the network tests: an io_context running on its own thread, waiting for a condition with a
// deadline, and running a Python helper script with Debian's interpreter.
#pragma once

#include "support/eventually.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

class IoThread {
public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds deadline) {
    return test::eventually(condition, deadline);
}

// A free UDP port on 127.0.0.1 at the time of asking.
inline std::uint16_t free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
    return s.local_endpoint().port();
}

inline std::string tests_dir() { return TESSEL_TESTS_DIR; }

// A Python helper script run with the system's interpreter (not whatever python3 is first on PATH), read line by
// line while it runs.
class PythonScript {
public:
    PythonScript(const std::string& script, const std::vector<std::string>& args) {
        std::string cmd = "/usr/bin/python3 -u '" + script + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        pipe_ = popen(cmd.c_str(), "r");
    }
    ~PythonScript() {
        if (pipe_) pclose(pipe_);
    }
    // The next line of its output (without the newline); none at its end.
    std::optional<std::string> line() {
        if (!pipe_) return std::nullopt;
        std::string out;
        for (int c; (c = std::fgetc(pipe_)) != EOF;) {
            if (c == '\n') return out;
            out.push_back(char(c));
        }
        return out.empty() ? std::nullopt : std::optional<std::string>(out);
    }
    // The rest of its output once it has ended; none when it failed.
    std::optional<std::string> finish() {
        if (!pipe_) return std::nullopt;
        std::string out;
        std::array<char, 4096> buf;
        while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe_)) out.append(buf.data(), n);
        const int rc = pclose(pipe_);
        pipe_ = nullptr;
        if (rc != 0) return std::nullopt;
        return out;
    }

private:
    FILE* pipe_ = nullptr;
};

// Runs `script` to its end and returns its standard output, or none when it failed.
inline std::optional<std::string> run_python(const std::string& script, const std::vector<std::string>& args) {
    return PythonScript(script, args).finish();
}

}  // namespace tessel::test
