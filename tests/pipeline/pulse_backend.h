// The PulseAudio backend of the pipeline scenarios: a private server whose 48 kHz sink plays a 440 Hz tone that the
// "Tessel Mic" microphone hears; the speakers are the 44.1 kHz sink and the 48 kHz one.
#pragma once

#include <sys/types.h>

#include "pipeline_backend.h"
#include "platform/pulse/pulse_audio_host.h"
#include "support/pulse_server.h"

namespace tessel::test {

class PulseBackend final : public PipelineBackend {
public:
    static std::unique_ptr<PulseBackend> start(std::string* why) {
        auto server = PulseServer::start(why);
        if (!server) return nullptr;
        auto backend = std::unique_ptr<PulseBackend>(new PulseBackend(std::move(server)));
        return backend;
    }
    ~PulseBackend() override {
        if (player_ > 0) PulseServer::stop_process(player_);
    }
    std::shared_ptr<AudioHost> host() override { return host_; }
    std::string microphone() const override { return PulseServer::MIC; }
    std::string speaker_a() const override { return PulseServer::SINK_44K; }
    std::string speaker_b() const override { return PulseServer::SINK_48K; }
    std::string speaker_at_48k() const override { return speaker_b(); }
    PulseServer& server() { return *server_; }

private:
    explicit PulseBackend(std::unique_ptr<PulseServer> server) : server_(std::move(server)), host_(make_pulse_audio_host()) {
        // The player keeps 200 ms queued in the server: a server that runs late for a moment then renders what the
        // player queued, not a gap in the microphone's tone (the player is the tests' source, not under test).
        player_ = server_->spawn(
            {"paplay", "--latency-msec=200", "-d", PulseServer::SINK_48K_ID, server_->tone_file(440, 120)});
    }

    std::unique_ptr<PulseServer> server_;
    std::shared_ptr<AudioHost> host_;
    pid_t player_ = -1;
};

}  // namespace tessel::test
