// Telling the machine's stalls from our own: a thread that asks to wake every 2 ms and notes each wake-up that came
// much later than asked. A test whose threads run at wall-clock pace (a virtual host's clock, UDP tasks, paced
// outputs) excuses what it measured while the machine held every ordinary thread back, and judges the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::test {

class StallProbe {
public:
    using Clock = std::chrono::steady_clock;

    explicit StallProbe(std::chrono::milliseconds threshold = std::chrono::milliseconds(15)) : threshold_(threshold) {
        thread_ = std::thread([this] { run(); });
    }
    ~StallProbe() { stop(); }
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Whether a stall overlapped [from, to].
    bool stalled_between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard hold(mutex_);
        for (const auto& stall : stalls_)
            if (stall.began <= to && stall.ended >= from) return true;
        return false;
    }

    std::size_t stalls() const {
        std::lock_guard hold(mutex_);
        return stalls_.size();
    }

private:
    struct Stall {
        Clock::time_point began, ended;
    };

    void run() {
        constexpr auto nap = std::chrono::milliseconds(2);
        while (!stop_.load()) {
            const auto asleep = Clock::now();
            std::this_thread::sleep_for(nap);
            const auto awake = Clock::now();
            if (awake - asleep > nap + threshold_) {
                std::lock_guard hold(mutex_);
                stalls_.push_back({asleep + nap, awake});
            }
        }
    }

    const std::chrono::milliseconds threshold_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::thread thread_;
};

}  // namespace tessel::test
