// A microphone with a clock of its own on a private PulseAudio server: a pipe source (module-pipe-source) that a
// thread of the test feeds with a tone (440 Hz at half scale unless told otherwise) in periods of 1,024 frames on a deadline schedule, at `speed` times
// real time (0.995 is a microphone 0.5 % slow). The feeder can be held for a while (a stalled device); it then
// catches up at once, as a device that delivers its backlog in a burst.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"

namespace tessel::test {

class PipeMicrophone {
public:
    static constexpr std::size_t PERIOD_FRAMES = 1024;
    static constexpr double TONE_HZ = 440.0;
    static constexpr double AMPLITUDE = 0.5;
    struct Tone {
        double hz = TONE_HZ;
        double amplitude = AMPLITUDE;
    };

    // Loads the source `id` (listed as `description`) and starts feeding it; null (with `why`) on failure.
    static std::unique_ptr<PipeMicrophone> start(const PulseServer& server, std::string id, std::string description,
                                                 int rate, int channels, double speed, std::string* why = nullptr) {
        return start(server, std::move(id), std::move(description), rate, channels, speed, Tone{}, why);
    }
    static std::unique_ptr<PipeMicrophone> start(const PulseServer& server, std::string id, std::string description,
                                                 int rate, int channels, double speed, Tone tone,
                                                 std::string* why = nullptr) {
        std::unique_ptr<PipeMicrophone> self(new PipeMicrophone(server));
        self->tone_ = tone;
        self->rate_ = rate;
        self->channels_ = channels;
        self->speed_ = speed;
        self->fifo_ = server.folder() + "/" + id + ".fifo";
        const std::string module = server.output(
            "pactl load-module module-pipe-source source_name=" + id + " file=" + self->fifo_ +
            " format=float32le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
            " source_properties=\\\"device.description=\\'" + description + "\\'\\\"");
        self->module_ = std::atoi(module.c_str());
        if (module.empty() || self->module_ <= 0) {
            if (why) *why = "module-pipe-source did not load: " + module;
            return nullptr;
        }
        self->fd_ = ::open(self->fifo_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (self->fd_ < 0) {
            if (why) *why = "cannot open " + self->fifo_;
            return nullptr;
        }
        self->feeder_ = std::thread([p = self.get()] { p->feed(); });
        return self;
    }

    ~PipeMicrophone() {
        stop_.store(true);
        if (feeder_.joinable()) feeder_.join();
        if (fd_ >= 0) ::close(fd_);
        if (module_ > 0) server_.run("pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1");
    }

    // No period is written for `duration`; the missed periods follow back to back.
    void hold_for(std::chrono::milliseconds duration) {
        held_until_.store((std::chrono::steady_clock::now() + duration).time_since_epoch().count());
    }
    std::uint64_t periods_written() const { return periods_.load(); }

private:
    explicit PipeMicrophone(const PulseServer& server) : server_(server) {}

    void feed() {
        using clock = std::chrono::steady_clock;
        std::vector<float> period(PERIOD_FRAMES * std::size_t(channels_));
        const double w = 2.0 * std::numbers::pi * tone_.hz / double(rate_);
        const auto step = std::chrono::duration<double>(double(PERIOD_FRAMES) / double(rate_) / speed_);
        const auto start = clock::now();
        std::uint64_t frame = 0;
        for (std::uint64_t k = 0; !stop_.load(); ++k) {
            const auto due = start + std::chrono::duration_cast<clock::duration>(step * double(k));
            std::this_thread::sleep_until(due);  // the microphone's own clock
            while (!stop_.load() && clock::now().time_since_epoch().count() < held_until_.load())
                std::this_thread::sleep_until(clock::time_point(clock::duration(held_until_.load())));
            for (std::size_t i = 0; i < PERIOD_FRAMES; ++i, ++frame) {
                const float s = float(tone_.amplitude * std::sin(w * double(frame % std::uint64_t(rate_ * 1000))));
                for (int c = 0; c < channels_; ++c) period[i * std::size_t(channels_) + std::size_t(c)] = s;
            }
            const char* bytes = reinterpret_cast<const char*>(period.data());
            std::size_t left = period.size() * sizeof(float);
            while (left > 0 && !stop_.load()) {
                const ssize_t n = ::write(fd_, bytes, left);
                if (n < 0 && errno == EAGAIN) {  // the server reads nothing now: wait for room, still stoppable
                    pollfd room{fd_, POLLOUT, 0};
                    ::poll(&room, 1, 50);
                    continue;
                }
                if (n <= 0) return;
                bytes += n;
                left -= std::size_t(n);
            }
            periods_.fetch_add(1);
        }
    }

    const PulseServer& server_;
    std::string fifo_;
    int module_ = -1;
    int fd_ = -1;
    int rate_ = 48000;
    int channels_ = 1;
    double speed_ = 1.0;
    Tone tone_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> held_until_{0};
    std::atomic<std::uint64_t> periods_{0};
    std::thread feeder_;
};

}  // namespace tessel::test
