// The test signalling service (tests/support/signaling_service.py, secure WebSockets with a test CA made at
// start) as a child process: its port and CA file, the control lines on its standard input, and a stop and
// restart on the same port with the same certificate. Used by the room tests in tests/rtc and tests/commands.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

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

    // One control line; its answer ({"rooms","guests","joins"}).
    nlohmann::json control(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(stdin_, text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("write failed");
        char answer[65536] = {};
        if (std::fgets(answer, sizeof answer, out_) == nullptr) throw std::runtime_error("signalling service ended");
        return nlohmann::json::parse(answer);
    }

    // Kills it at once (no goodbye to the sockets), as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    void stop() {
        if (pid_ <= 0) return;
        ::close(stdin_);
        stdin_ = -1;
        reap();
    }
    bool running() const { return pid_ > 0; }
    // Starts it again after kill() or stop(), on the same port with the same certificate.
    void resume() {
        if (pid_ <= 0) start(port_);
    }
    void restart() {
        kill();
        resume();
    }

private:
    void reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (out_) std::fclose(out_);
        out_ = nullptr;
    }
    void start(int port = 0) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::vector<std::string> args = {"/usr/bin/python3", TESSEL_SIGNALING_SERVICE, "--address", address_,
                                         "--port", std::to_string(port), "--pki", pki_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Debian's Python with Debian's python3-websockets, whatever python3 comes first on the path.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start the signalling service");
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        out_ = ::fdopen(from_child[0], "r");
        char line[4096] = {};
        if (std::fgets(line, sizeof line, out_) == nullptr) throw std::runtime_error("signalling service did not start");
        auto hello = nlohmann::json::parse(line);
        port_ = hello["port"].get<int>();
        ca_ = hello["ca"].get<std::string>();
    }

    std::string address_;
    std::string pki_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
    std::string ca_;
};

}  // namespace tessel::test
