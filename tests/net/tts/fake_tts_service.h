// A scripted stand-in for the speech service on 127.0.0.1: one TLS port (a certificate of the test CA) serving the
// media socket under /media and the demand socket under /demand. Each new connection of a role runs the next script
// queued for that role (the default script just listens); everything the client sends is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/https_test_server.h"

namespace tessel::test {

namespace fake_tts {
struct SendText { std::string text; };
struct SendBinary { std::string bytes; };
struct SendPing { std::string payload; };
struct Close {};                       // a close message, then listen until the client goes
struct Drop {};                        // the TCP connection is cut without a close message
struct WaitRelease {};                 // waits until the test calls release() once more
struct Refuse { unsigned status = 403; };  // answers the upgrade request with this status
struct StallUpgrade {};                // reads the upgrade request and never answers it
struct At { std::chrono::milliseconds time; };  // waits until this long (real time) after the script began
struct WaitTexts { std::size_t count; };        // waits until the client has sent this many text messages
// Shuts the sending side of the client's socket (the client runs in the test's process, so its end is found among
// the process's descriptors) and sends a ping, which the client then cannot answer.
struct PingUnanswerable { std::string payload; };
using Step = std::variant<SendText, SendBinary, SendPing, Close, Drop, WaitRelease, Refuse, StallUpgrade, At, WaitTexts,
                          PingUnanswerable>;
}  // namespace fake_tts

using FakeTtsScript = std::vector<fake_tts::Step>;

// What one connection saw.
struct FakeTtsConnection {
    std::string target;
    std::string authorization;  // empty when the request had none
    std::vector<std::string> texts;
    std::vector<std::string> pings;  // payloads of the client's pings
    std::vector<std::string> pongs;  // payloads of the pongs answering the server's pings
    bool script_done = false;        // every step of the connection's script has run
    bool close_received = false;     // the client sent a close message
    bool ended = false;              // the connection is gone
};

class FakeTtsService {
public:
    explicit FakeTtsService(const TestCertificates& certificates);
    ~FakeTtsService();
    FakeTtsService(const FakeTtsService&) = delete;
    FakeTtsService& operator=(const FakeTtsService&) = delete;

    std::string media_url() const;   // "wss://127.0.0.1:<port>/media?stream=1"
    std::string demand_url() const;  // "wss://127.0.0.1:<port>/demand"

    // Queued in order: the n-th new connection of the role runs the n-th script.
    void add_media_script(FakeTtsScript script);
    void add_demand_script(FakeTtsScript script);
    // Lets one waiting WaitRelease step (present or future) go on.
    void release();

    std::vector<FakeTtsConnection> media() const;
    std::vector<FakeTtsConnection> demand() const;
    // TCP connections accepted so far.
    int accepted() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// 16-bit little-endian PCM bytes of a sine wave at 24 kHz.
std::string pcm_tone(double frequency, double amplitude, std::size_t samples, std::size_t first_sample = 0);

}  // namespace tessel::test
