// A stand-in for the RealtimeKit daemon on a private bus: answers the property reads, records every
// MakeThreadRealtime call with the process's RLIMIT_RTTIME at that moment, and grants, refuses or stays silent.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

class FakeRealtimeKit {
public:
    enum class Answer { grant, refuse, silent };

    struct Config {
        Answer answer = Answer::grant;
        std::int32_t max_realtime_priority = 20;
        std::int64_t rttime_usec_max = 200000;
    };

    struct Call {
        std::uint64_t thread_id = 0;
        std::uint32_t priority = 0;
        rlimit rttime{};
        // Whether the grant was really applied to the thread (needs the privilege to change another thread).
        bool applied = false;
    };

    static constexpr const char* REFUSAL = "org.freedesktop.DBus.Error.AccessDenied";

    // Connects to `address`, takes the daemon's name and serves it on a thread of its own; null (with `why`
    // filled) on failure.
    static std::unique_ptr<FakeRealtimeKit> start(const std::string& address, Config config, std::string* why);
    ~FakeRealtimeKit();

    std::vector<Call> calls() const;

    struct State;

private:
    explicit FakeRealtimeKit(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tessel::test
