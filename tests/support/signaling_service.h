// The test signalling service (tests/support/signaling_service.py, secure WebSockets with a test CA made at
// start) as a child process: its port and CA file, the control lines on its standard input, and a stop and
// restart on the same port with the same certificate. Used by the room tests in tests/rtc and tests/commands.
#pragma once

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tool_run.h"

namespace tessel::test {

class TestSignalingService {
public:
    // `address` is where it listens and what its certificate names.
    explicit TestSignalingService(std::string address = "127.0.0.1") : address_(std::move(address)) {
        char folder[] = "/tmp/tessel-signaling-XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
        pki_ = folder;
        start();
    }
    ~TestSignalingService() {
        stop();
        std::string command = "rm -rf '" + pki_ + "'";
        (void)std::system(command.c_str());
    }

    int port() const { return port_; }
    const std::string& ca_file() const { return ca_; }
    std::string base() const { return "wss://" + address_ + ":" + std::to_string(port_); }

    // One control line; its answer ({"rooms","guests","joins","guestCandidates"}).
    nlohmann::json control(const std::string& line) {
        if (!process_ || !process_->send(line)) throw std::runtime_error("write failed");
        const auto answer = process_->next_line();
        if (!answer) throw std::runtime_error("signalling service ended");
        return nlohmann::json::parse(*answer);
    }

    // Kills it at once (no goodbye to the sockets), as a crash would.
    void kill() {
        if (!process_) return;
        process_->kill();
        process_.reset();
    }
    void stop() {
        if (!process_) return;
        process_->close_input();
        int status = 0;
        process_->lines_until_exit(&status);
        process_.reset();
    }
    bool running() const { return process_.has_value(); }
    // Starts it again after kill() or stop(), on the same port with the same certificate.
    void resume() {
        if (!process_) start(port_);
    }
    void restart() {
        kill();
        resume();
    }

private:
    void start(int port = 0) {
        // Debian's Python with Debian's python3-websockets, whatever python3 comes first on the path.
        process_.emplace(std::vector<std::string>{"/usr/bin/python3", TESSEL_SIGNALING_SERVICE, "--address", address_,
                                                  "--port", std::to_string(port), "--pki", pki_},
                         ToolProcess::Environment{}, ToolProcess::Errors::inherited);
        const auto line = process_->next_line();
        if (!line) throw std::runtime_error("signalling service did not start");
        auto hello = nlohmann::json::parse(*line);
        port_ = hello["port"].get<int>();
        ca_ = hello["ca"].get<std::string>();
    }

    std::string address_;
    std::string pki_;
    std::optional<ToolProcess> process_;
    int port_ = 0;
    std::string ca_;
};

}  // namespace tessel::test
