// A room's host at work, beside its anchor, in turns in one run: our host node with eight guests (their sessions in
// a second process of the bench, connected by the manual codes over the machine's own address), every stream Opus
// stereo both ways, and Debian's chromium as the host of eight connections to the guests in a second chromium,
// carrying the same messages (bench/rtc/chromium_room_anchor.mjs: two frames per 20 ms each way on "audio", the
// identity and a ping every 2 s on "ctrl"). Each turn measures the host's processes over 10 s, after 2 s of
// streams, from /proc: the time of all its threads in percent of one core and the kernel's part of it, ours split
// by thread (the run time's workers with the codec and the stack calls they make, GStreamer's and webrtcbin's
// threads, libnice's, SCTP's and DTLS's), chromium's by process (browser, renderer, network service, the rest),
// and the threads' wake-ups a second in the same groups.
// The figures are the min, median and max over the turns (TESSEL_ROOM_ROUNDS, 3 by default), with the load
// average at the start and the end. Without playwright-core in ui/node_modules or /usr/bin/chromium only ours is
// measured.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/executor.h"
#include "core/log.h"
#include "net/net_frame_encoder.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/session_state_json.h"
#include "session_pair.h"
#include "support/child_process.h"

namespace tessel {
namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int GUESTS = 8;
constexpr std::uint32_t OPUS_BITRATE = 96000;
// The anchor's frames carry what a 20 ms Opus frame at the bitrate takes on average.
constexpr int ANCHOR_PAYLOAD = int(OPUS_BITRATE / 8 / 50);
constexpr auto SETTLE = std::chrono::seconds(2);
constexpr auto MEASURED = std::chrono::seconds(10);
constexpr const char* GUESTS_ROLE = "TESSEL_RTC_ROOM_GUESTS";
constexpr const char* FEEDER = "tone-feeder";

// Counts "audio://webrtc_connected" events.
class ConnectedCount final : public EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::ordered_json&) override {
        if (event != "audio://webrtc_connected") return;
        std::lock_guard hold(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A process of the bench's with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    static Child spawn(std::vector<std::string> argv, const char* role_variable = nullptr) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            if (role_variable) ::setenv(role_variable, "1", 1);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::_Exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        return Child{pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")};
    }
    void say(const std::string& line) {
        std::fprintf(to, "%s\n", line.c_str());
        std::fflush(to);
    }
    std::string read_line() {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::string text;
        if (::getline(&buffer, &size, from) > 0) text = buffer;
        std::free(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    // Closes its standard input (it ends with it) and reaps it.
    void finish() {
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        to = from = nullptr;
        test::stop_child_process(pid);
    }
};

// The fields of /proc/<pid>/stat after the command's name (state is the first).
std::vector<std::string> stat_fields(const std::filesystem::path& stat) {
    std::string text;
    std::getline(std::ifstream(stat), text);
    std::vector<std::string> fields;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// One process's user and kernel time in seconds, its threads' lived ones included.
std::pair<double, double> process_times(pid_t pid) {
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (fields.size() < 13) return {0, 0};
    const double tick = double(::sysconf(_SC_CLK_TCK));
    return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto fields = stat_fields(entry.path() / "stat");
        if (fields.size() > 1) parent[std::stoi(name)] = std::stoi(fields[1]);
    }
    std::vector<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
                std::find(tree.begin(), tree.end(), pid) == tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
    }
    return tree;
}

// What one thread ran: its name, the scheduler's nanoseconds and the number of times it was put on a core (each
// wake-up of a thread that slept is one).
struct ThreadRun {
    std::string name;
    double ran_ns = 0;
    double slices = 0;
};

// What a process's threads ran, by thread id.
std::map<std::string, ThreadRun> thread_times(pid_t pid) {
    std::map<std::string, ThreadRun> out;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        ThreadRun run;
        std::getline(std::ifstream(task.path() / "comm"), run.name);
        double waited_ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> run.ran_ns >> waited_ns >> run.slices)
            out[task.path().filename()] = run;
    }
    return out;
}

// A chromium process's kind from its command line: "browser" without --type, else the type ("renderer",
// "utility" for the network service, "gpu-process", "zygote"). Chromium rewrites its children's command lines as
// one text, the arguments apart by spaces.
std::string chromium_kind(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("--type=");
    if (at == std::string::npos) return "browser";
    return text.substr(at + 7, text.find_first_of(std::string(" \0", 2), at) - at - 7);
}

// The group of one of our host's threads.
std::string our_group(const std::string& thread) {
    if (thread == FEEDER) return "feeder";
    if (thread.starts_with("command-worker")) return "workers";
    if (thread.starts_with("nicesrc") || thread.ends_with(":ice")) return "libnice";
    if (thread.starts_with("sctp") || thread.starts_with("dtls") || thread.starts_with("SCTP")) return "sctp_dtls";
    if (thread.starts_with("webrtcbin") || thread.starts_with("appsrc") || thread.starts_with("queue") ||
        thread.starts_with("rtpsession") || thread.starts_with("Gst") || thread == "gmain" || thread.starts_with("pool-"))
        return "gstreamer";
    return "other";
}

using Figures = std::map<std::string, double>;

// The processes' time over MEASURED, in percent of one core: "total" and "kernel", and the threads' time by
// `group` (a thread's group from its process and name); the wake-ups a second, all ("wakeups") and by group
// ("<group>_wakeups"). The feeder's time is taken out of "total", its wake-ups out of "wakeups".
template <typename Group>
Figures measure(const std::vector<pid_t>& pids, Group group) {
    std::map<pid_t, std::pair<double, double>> before;
    std::map<pid_t, std::map<std::string, ThreadRun>> threads_before;
    for (pid_t pid : pids) {
        before[pid] = process_times(pid);
        threads_before[pid] = thread_times(pid);
    }
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(MEASURED);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    Figures figures{{"total", 0.0}, {"kernel", 0.0}, {"wakeups", 0.0}};
    for (pid_t pid : pids) {
        const auto [user, kernel] = process_times(pid);
        figures["total"] += 100.0 * (user + kernel - before[pid].first - before[pid].second) / wall;
        figures["kernel"] += 100.0 * (kernel - before[pid].second) / wall;
        for (const auto& [tid, thread] : thread_times(pid)) {
            const auto was = threads_before[pid].find(tid);
            const bool lived = was != threads_before[pid].end();
            const std::string name = group(pid, thread.name);
            figures[name] += 100.0 * (thread.ran_ns - (lived ? was->second.ran_ns : 0.0)) / 1e9 / wall;
            const double woke = (thread.slices - (lived ? was->second.slices : 0.0)) / wall;
            figures[name + "_wakeups"] += woke;
            if (name != "feeder") figures["wakeups"] += woke;
        }
    }
    if (figures.contains("feeder")) figures["total"] -= figures["feeder"];
    return figures;
}

// The guests' side, in a process of its own: one session per guest on one run time; offer codes in on standard
// input, answer codes out, then each guest sends an Opus stereo stream until the line "stop".
void BM_RoomGuests(benchmark::State& state) {
    log::set_console(false);
    log::set_filter("error");
    for (auto _ : state) {
        async::Executor executor(3);
        auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
        std::vector<std::unique_ptr<rtc::WebRtcRuntime>> guests;
        std::vector<SampleRingProducer> producers;
        std::string line;
        for (int g = 0; g < GUESTS && std::getline(std::cin, line); ++g) {
            auto& guest = *guests.emplace_back(std::make_unique<rtc::WebRtcRuntime>());
            guest.factory = factory;
            guest.executor = executor.tasks();
            guest.clock = async::steady_clock();
            guest.app = AppHandle(std::make_shared<ConnectedCount>());
            auto answer = run(executor, rtc::accept_offer_code(guest, "w", line, OPUS_BITRATE, OpusApplication::Audio));
            std::cout << (answer && *answer ? (*answer)->code : std::string("failed")) << std::endl;
            for (auto& producer : ConnectedPair::send_rings(guest, 2)) producers.push_back(std::move(producer));
        }
        std::atomic<bool> stop{false};
        std::atomic<double> cpu{0};
        auto feeder = tone_feeder(std::move(producers), stop, cpu);
        while (std::getline(std::cin, line) && line != "stop") {
        }
        stop = true;
        feeder.join();
        std::_Exit(0);  // the host measures; tearing the guests down is not part of it
    }
}
[[maybe_unused]] const bool guests_role = [] {
    if (std::getenv(GUESTS_ROLE)) benchmark::RegisterBenchmark("BM_RoomGuests", BM_RoomGuests)->Iterations(1);
    return true;
}();

// One turn of our host; the error, or empty.
std::string our_turn(Figures& figures) {
    Child guests = Child::spawn({"/proc/self/exe", "--benchmark_filter=BM_RoomGuests"}, GUESTS_ROLE);
    if (guests.pid <= 0) return "the guests' process did not start";
    std::string failure;
    {
        async::Executor executor(3);
        auto events = std::make_shared<ConnectedCount>();
        rtc::WebRtcRuntime host;
        host.factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
        host.executor = executor.tasks();
        host.clock = async::steady_clock();
        host.app = AppHandle(events);
        for (int g = 0; g < GUESTS && failure.empty(); ++g) {
            auto offer = run(executor, rtc::create_offer_code(host, "w", OPUS_BITRATE, OpusApplication::Audio));
            if (!offer || !*offer) failure = "an offer failed";
            if (!failure.empty()) break;
            guests.say((*offer)->code);
            auto completed = run(executor, rtc::complete_answer_code(host, "w", guests.read_line()));
            if (!completed || !*completed) failure = "an answer was not taken";
        }
        if (failure.empty() && !events->wait_for(GUESTS)) failure = "the guests did not all connect";
        if (failure.empty()) {
            std::atomic<bool> stop{false};
            std::atomic<double> feeder_cpu{0};
            auto feeder = tone_feeder(ConnectedPair::send_rings(host, 2), stop, feeder_cpu);
            std::this_thread::sleep_for(SETTLE);  // every guest's stream under way
            figures = measure({::getpid()}, [](pid_t, const std::string& thread) { return our_group(thread); });
            stop = true;
            feeder.join();
            double frames = 0;
            const auto peers = rtc::peer_stats_json(host.sessions.find("w")->peer_figures());
            for (const auto& [id, peer] : peers.items())
                frames += peer["packets"].get<double>();
            figures["frames_in"] = frames;
        }
        guests.say("stop");
        leave(executor, host);
    }
    guests.finish();
    return failure;
}

// One turn of chromium's; the error, or empty.
std::string chromium_turn(Figures& figures) {
    Child anchor = Child::spawn({"node", TESSEL_BENCH_DIR "/chromium_room_anchor.mjs", TESSEL_UI_DIR,
                                 std::to_string(GUESTS), std::to_string(ANCHOR_PAYLOAD)});
    if (anchor.pid <= 0) return "node did not start";
    std::string failure;
    const auto ready = nlohmann::json::parse(anchor.read_line(), nullptr, false);
    if (ready.is_discarded() || ready.value("event", "") != "ready") {
        failure = "chromium's room did not come up";
    } else {
        const pid_t browser = ready["payload"]["pid"].get<pid_t>();
        std::map<pid_t, std::string> kinds;
        const auto tree = process_tree(browser);
        for (pid_t pid : tree) kinds[pid] = chromium_kind(pid);
        figures = measure(tree, [&](pid_t pid, const std::string&) {
            const auto& kind = kinds[pid];
            return kind == "browser" || kind == "renderer" || kind == "utility" ? kind : std::string("rest");
        });
        anchor.say("stop");
        const auto counts = nlohmann::json::parse(anchor.read_line(), nullptr, false);
        if (!counts.is_discarded() && counts.contains("payload")) figures["frames_in"] = counts["payload"].value("host", 0.0);
    }
    anchor.finish();
    return failure;
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

bool anchor_available() {
    return ::access(TESSEL_UI_DIR "/node_modules/playwright-core/package.json", R_OK) == 0 &&
           ::access("/usr/bin/chromium", X_OK) == 0;
}

void BM_RoomHostWithEightGuests(benchmark::State& state) {
    log::set_console(false);
    log::set_filter("warn");
    const char* rounds_text = std::getenv("TESSEL_ROOM_ROUNDS");
    const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 3);
    const bool anchor = anchor_available();
    if (!anchor) std::fprintf(stderr, "rtc_room_bench: no playwright-core in ui/node_modules or no chromium: ours only\n");
    std::map<std::string, std::vector<double>> runs;
    const double load_at_start = load_average();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const bool ours : {true, false}) {
                if (!ours && !anchor) continue;
                Figures figures;
                const std::string failure = ours ? our_turn(figures) : chromium_turn(figures);
                if (!failure.empty()) return state.SkipWithError(failure.c_str());
                for (const auto& [name, value] : figures) runs[(ours ? "host_" : "chromium_") + name].push_back(value);
            }
        }
    }
    for (auto& [name, values] : runs) {
        std::sort(values.begin(), values.end());
        state.counters[name + "_min"] = values.front();
        state.counters[name + "_median"] = values[values.size() / 2];
        state.counters[name + "_max"] = values.back();
    }
    state.counters["guests"] = GUESTS;
    state.counters["load_start"] = load_at_start;
    state.counters["load_end"] = load_average();
}
BENCHMARK(BM_RoomHostWithEightGuests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tessel
