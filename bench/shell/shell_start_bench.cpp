// Cold start and resident memory of the real application under Xvfb, on the virtual audio backend, with the
// front-end packed into the program. Each iteration starts qova-tessel with a fresh data folder and reads its log
// as it is written:
//   splash_ms          the splash window is created
//   main_loaded_ms     the main window's page has loaded (it stays hidden behind the splash)
//   first_command_ms   the page's first device listing is answered (the command logs as it answers)
//   main_shown_ms      the splash thread shows the main window (no earlier than 4.2 s after the splash)
//   usable_after_min_ms  the last of the three above, less the splash minimum (splash_ms + 4200): how long the
//                      main window keeps the user waiting once the splash has been up for its minimum time
// and then, once the application has been idle for a few seconds, the resident memory (RSS and PSS, MiB) of our
// process ("app_") and of the WebKit web and network processes it started ("web_", "net_"). The Pipeline variant
// starts with a stored 10-node pipeline marked active, which the front-end starts at launch, and measures while it
// runs. Needs Xvfb. Run: build/release/bench/shell/shell_start_bench (TESSEL_BENCH_APP=<program> measures another
// build of qova-tessel instead of this tree's). RunningTenNodePipelineCpu reports the processor time of the running
// pipeline with its window shown instead: our process by thread, the web and network processes, from /proc; the
// Editor variant with the pipeline's editor open, its panels drawing. Both also count the web view's rendering passes
// that painted something (repaint_passes_per_s) and what they painted (repainted_kpx_per_s), logged in the
// application by bench-repaint-log (preloaded). TenNodePipelineMemoryBesideBlankView reads
// the PSS of ours running the pipeline and of a blank WebKitGTK view (blank-view-anchor), in turn.
// TenNodePipelineMemoryOverTime follows the anonymous memory of each process for TESSEL_BENCH_MINUTES (20 by
// default), the editor beside the pipelines list, every 30 s, and compares its low points.
#include <benchmark/benchmark.h>

#include "support/xvfb_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Puts the X server's pointer in the screen's far corner: the server puts it in the middle, over the window's
// palette, whose entry's tooltip then stood over the level meter. The server resets when its last client leaves,
// and puts it back in the middle: each application's run moves it aside again once its window is up.
void pointer_aside(const std::string& display) {
    if (display.empty()) return;
    const std::string move = "DISPLAY=" + display + " xdotool mousemove 1919 1079";
    (void)std::system(move.c_str());
}

// Xvfb on the first free display, for the whole run.
tessel::test::XvfbServer& xvfb() {
    static tessel::test::XvfbServer server;
    static const bool aside = (pointer_aside(server.display()), true);
    (void)aside;
    return server;
}

// The running application with its log read from a pipe as it comes.
class App {
public:
    // `extra` adds to (or overrides) the environment the application gets.
    App(const std::string& home, const std::string& display, const std::string& program,
        const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> env_text;
        std::map<std::string, std::string> set = {
            {"DISPLAY", display},           {"XDG_DATA_HOME", home + "/data"},   {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_CACHE_HOME", home + "/cache"}, {"XDG_RUNTIME_DIR", home + "/runtime"}, {"HOME", home},
            {"NO_COLOR", "1"},              {"GDK_BACKEND", "x11"},              {"TESSEL_AUDIO_BACKEND", "virtual"}};
        for (const auto& [name, value] : extra) set[name] = value;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto name = entry.substr(0, entry.find('='));
            if (!set.count(name) && name != "WAYLAND_DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS" &&
                name != "TESSEL_FRONTEND_DIR")
                env_text.push_back(entry);
        }
        for (const auto& [name, value] : set) env_text.push_back(name + "=" + value);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        started_ = Clock::now();
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~App() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 1500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    pid_t pid() const { return pid_; }

    // Milliseconds from the spawn to the first log line containing `text` (lines already read count too);
    // none when it does not come within `limit`.
    std::optional<double> wait_for(const std::string& text,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        for (const auto& [at, line] : lines_)
            if (line.find(text) != std::string::npos) return at;
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const std::size_t first_new = lines_.size();
            if (!read_lines()) return std::nullopt;
            for (std::size_t i = first_new; i < lines_.size(); ++i)
                if (lines_[i].second.find(text) != std::string::npos) return lines_[i].first;
        }
        return std::nullopt;
    }
    // Reads all that is in the pipe, waiting at most a few milliseconds for the first of it: a full pipe would
    // block the application's writes, and its web processes', to their standard error.
    void drain() {
        for (int wait_ms = 5;; wait_ms = 0) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0 || !read_lines()) return;
        }
    }
    // Writes every log line to `path` as well, as it is read (the ones already read first).
    void tee(const std::string& path) {
        tee_.open(path);
        for (const auto& [at, line] : lines_) tee_ << line << "\n";
        tee_.flush();
    }
    std::string log() const {
        std::string text;
        for (const auto& [at, line] : lines_) text += line + "\n";
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    Clock::time_point started_;
    std::string pending_;
    std::vector<std::pair<double, std::string>> lines_;
    std::ofstream tee_;

    // One read of the pipe, split into lines; false at its end.
    bool read_lines() {
        char buffer[8192];
        auto n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        double at = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        pending_.append(buffer, std::size_t(n));
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.emplace_back(at, pending_.substr(0, end));
            if (tee_) tee_ << lines_.back().second << "\n" << std::flush;
            pending_.erase(0, end + 1);
        }
        return true;
    }
};

struct Memory {
    double rss_mib = 0;
    double pss_mib = 0;
};

// Rss and Pss of one process from /proc/<pid>/smaps_rollup.
Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kib = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kib)) continue;
        if (key == "Rss:") m.rss_mib = double(kib) / 1024.0;
        if (key == "Pss:") m.pss_mib = double(kib) / 1024.0;
    }
    return m;
}

// Every process below `root` with its command name.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (auto* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        all[pid] = {parent, text.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& [pid, info] : all) {
        for (pid_t up = info.first; up > 1; up = all.count(up) ? all[up].first : 0) {
            if (up == root) {
                out.emplace_back(pid, info.second);
                break;
            }
        }
    }
    return out;
}

// Ten nodes in a chain from the virtual microphone to the virtual speakers, marked as the active pipeline of the
// signed-out workspace, so the front-end starts it at launch.
void store_running_pipeline(const std::string& data_folder) {
    const std::vector<std::pair<std::string, std::string>> nodes = {
        {"mic", R"({"deviceId":"Virtual Microphone"})"},
        {"gain", R"({"gainDb":-3,"bypassed":false})"},
        {"eq", R"({"gainsDb":[0,0,0,0,0,0,0,0,0,0],"bypassed":false})"},
        {"compressor",
         R"({"thresholdDb":-18,"ratio":3,"attackMs":10,"releaseMs":100,"kneeDb":6,"makeupDb":0,"bypassed":false})"},
        {"noiseGate", R"({"thresholdDb":-40,"rangeDb":-40,"attackMs":1,"holdMs":50,"releaseMs":200,"bypassed":false})"},
        {"deEsser", R"({"frequency":6500,"thresholdDb":-30,"ratio":4,"bypassed":false})"},
        {"limiter", R"({"ceilingDb":-0.3,"lookaheadMs":5,"releaseMs":50,"bypassed":false})"},
        {"levelMeter", R"({})"},
        {"spectrum", R"({"smoothing":0.5})"},
        {"speaker", R"({"deviceId":"Virtual Speakers"})"}};
    const std::vector<std::string> kinds = {"microphone", "gain",    "eq",         "compressor", "noiseGate",
                                            "deEsser",    "limiter", "levelMeter", "spectrum",   "speaker"};
    // Three rows the editor's opening fit shows whole in the application's first window (one row of ten did not:
    // the canvas's least zoom left the spectrum behind the palette, its readings not drawn): four a row, the
    // spectrum and the speaker under them.
    auto position = [](std::size_t i) -> std::pair<int, int> {
        if (i == 8) return {0, 960};
        if (i == 9) return {400, 960};
        return {int(i % 4) * 300, int(i / 4) * 480};
    };
    std::string node_list, edge_list;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) node_list += ",";
        const auto [x, y] = position(i);
        node_list += R"({"id":")" + nodes[i].first + R"(","kind":")" + kinds[i] + R"(","position":{"x":)" +
                     std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(},"data":)" + nodes[i].second + "}";
        if (i + 1 < nodes.size()) {
            if (!edge_list.empty()) edge_list += ",";
            edge_list += R"({"id":"e)" + std::to_string(i) + R"(","source":")" + nodes[i].first +
                         R"(","sourceHandle":"ch1","target":")" + nodes[i + 1].first + R"(","targetHandle":"ch1"})";
        }
    }
    const std::string scope = R"({"organizationId":"__local__","teamId":"__local__"})";
    fs::create_directories(data_folder);
    std::ofstream(data_folder + "/pipelines.json")
        << R"({"pipeline:bench10":{"id":"bench10","name":"Bench ten","nodes":[)" << node_list << R"(],"edges":[)"
        << edge_list << R"(],"createdAt":1,"updatedAt":1,"version":1},"pipelineScope:bench10":)" << scope
        << R"(,"activePipelineId":{"id":"bench10","scope":)" << scope << "}}";
}

// TESSEL_BENCH_APP names another build of the program, for a before/after comparison.
std::string program_under_test() {
    const char* other = std::getenv("TESSEL_BENCH_APP");
    return other && *other ? other : TESSEL_APP_BINARY;
}

// A fresh home folder (data, config, cache, runtime) that goes when the value does.
struct Home {
    std::string path;
    Home() {
        std::string templ = fs::temp_directory_path().string() + "/tessel-start-bench-XXXXXX";
        path = ::mkdtemp(templ.data());
        for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(path + "/" + sub);
        fs::permissions(path + "/runtime", fs::perms::owner_all);
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void start_and_measure(benchmark::State& state, bool with_pipeline) {
    const std::string& display = xvfb().display();
    if (display.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    std::map<std::string, double> sums;
    for (auto _ : state) {
        Home folder;
        const std::string& home = folder.path;
        if (with_pipeline) store_running_pipeline(home + "/data/app.qova.tessel");
        std::string failure;
        do {
            App app(home, display, program_under_test());
            auto splash = app.wait_for("window created label=\"splash\"");
            auto loaded = app.wait_for("page loaded window=\"main\"");
            auto command = app.wait_for("output devices listed");
            auto shown = app.wait_for("main window shown");
            std::optional<double> running = 0.0;
            if (with_pipeline) running = app.wait_for("pipeline started");
            if (!splash || !loaded || !command || !shown || !running) {
                failure = "the application did not start as expected:\n" + app.log();
                break;  // out of this run only: the folder goes first
            }
            // Idle (or running) for a while before the memory is read, the log pipe kept empty meanwhile.
            for (auto until = Clock::now() + std::chrono::seconds(4); Clock::now() < until;) app.drain();
            Memory ours = memory_of(app.pid()), web, net;
            for (const auto& [pid, name] : descendants(app.pid())) {
                Memory m = memory_of(pid);
                Memory& into = name.find("WebProc") != std::string::npos ? web : net;
                into.rss_mib += m.rss_mib;
                into.pss_mib += m.pss_mib;
            }
            sums["splash_ms"] += *splash;
            sums["main_loaded_ms"] += *loaded;
            sums["first_command_ms"] += *command;
            sums["main_shown_ms"] += *shown;
            sums["usable_after_min_ms"] += std::max({*loaded, *command, *shown}) - (*splash + 4200.0);
            sums["app_rss_mib"] += ours.rss_mib;
            sums["app_pss_mib"] += ours.pss_mib;
            sums["web_rss_mib"] += web.rss_mib;
            sums["web_pss_mib"] += web.pss_mib;
            sums["net_rss_mib"] += net.rss_mib;
            sums["net_pss_mib"] += net.pss_mib;
        } while (false);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    for (const auto& [name, sum] : sums)
        state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}

// Processor time (nanoseconds on a processor, from schedstat) of every thread of one process, by thread id.
std::map<pid_t, std::pair<std::string, double>> thread_times(pid_t pid) {
    std::map<pid_t, std::pair<std::string, double>> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        pid_t tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        std::string name;
        double ns = 0;
        std::ifstream(tasks + "/" + entry->d_name + "/comm") >> name;
        if (!(std::ifstream(tasks + "/" + entry->d_name + "/schedstat") >> ns)) continue;
        out[tid] = {name, ns};
    }
    ::closedir(dir);
    return out;
}

// Our threads by role: the main thread, "meter-tick", WebKit's "ReceiveQueue", the speaker's sink thread, the rest.
std::string role_of(pid_t pid, pid_t tid, const std::string& name) {
    if (tid == pid) return "main";
    if (name == "meter-tick") return "meter_tick";
    if (name == "ReceiveQueue") return "receive_queue";
    if (name.rfind("speaker", 0) == 0) return "speaker";
    return "other";
}

// A figure with one decimal, written without the locale.
std::string one_decimal(double value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
    return std::string(text, end);
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The web view's rendering passes that painted something between two instants, and the pixels they painted, from
// the log bench-repaint-log writes in the application. The rectangles of one pass reach the window within
// microseconds of each other, and two passes are at least a few milliseconds apart.
struct Repaints {
    double passes = 0;
    double pixels = 0;
};

Repaints repaints_between(const std::string& log, Clock::time_point from, Clock::time_point to) {
    constexpr double SAME_PASS_S = 0.003;
    const auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    const double first = seconds(from), last = seconds(to);
    Repaints out;
    std::ifstream in(log);
    double at = 0, previous = -1;
    long x = 0, y = 0, width = 0, height = 0;
    while (in >> at >> x >> y >> width >> height) {
        if (at < first || at > last) continue;
        if (previous < 0 || at - previous > SAME_PASS_S) out.passes += 1;
        out.pixels += double(width) * double(height);
        previous = at;
    }
    return out;
}

// Where the main window opens: the pipelines list (no panel shown), or the stored pipeline's editor, zoomed out
// (zoom_out_editor) so that all ten nodes are in view and the panels of the level meter, spectrum, dynamics and
// device nodes draw.
enum class View { List, Editor };

// The editor opens at zoom 1 with its nodes' top-left corner in view: the mic, gain, noise gate and de-esser, and
// of the panels that take readings only the microphone's meter and two gain reductions. A user who wants the whole
// pipeline zooms out; so does the bench, with the wheel over the canvas's top-left corner (the window stands at the
// screen's origin without a window manager), down to the canvas's least zoom, at which all ten show.
void zoom_out_editor(const std::string& display) {
    if (display.empty()) return;
    const std::string zoom = "DISPLAY=" + display +
                             " xdotool search --sync --onlyvisible --name '^Qova Tessel$' mousemove --window %1 262 62"
                             " click --repeat 12 --delay 40 5 mousemove 1919 1079";
    (void)std::system(zoom.c_str());
}

std::map<std::string, std::string> view_env(View view) {
    if (view == View::List) return {};
    return {{"TESSEL_START_PATH", "/pipelines/bench10"}};
}

// Percent of one core spent by our process (by thread role), the web processes and the network process over
// SPAN, once the stored 10-node pipeline has run for SETTLE with the window shown. The window is shown by the
// application itself after the splash, on Xvfb.
std::map<std::string, double> running_cost(const std::string& program, const std::string& display, View view,
                                           std::string& failure, const std::string& frontend = {},
                                           const std::map<std::string, std::string>& settings = {}) {
    constexpr auto SETTLE = std::chrono::seconds(4);
    constexpr auto SPAN = std::chrono::seconds(10);
    Home folder;
    store_running_pipeline(folder.path + "/data/app.qova.tessel");
    const std::string repaints = folder.path + "/repaints.log";
    auto env = view_env(view);
    env["LD_PRELOAD"] = TESSEL_REPAINT_LOG_MODULE;
    env["TESSEL_BENCH_REPAINT_LOG"] = repaints;
    if (!frontend.empty()) env["TESSEL_FRONTEND_DIR"] = frontend;
    for (const auto& [name, value] : settings) env[name] = value;
    App app(folder.path, display, program, env);
    if (!app.wait_for("main window shown") || !app.wait_for("pipeline started")) {
        failure = "the application did not start its pipeline:\n" + app.log();
        return {};
    }
    if (view == View::Editor) zoom_out_editor(display);
    pointer_aside(display);
    for (auto until = Clock::now() + SETTLE; Clock::now() < until;) app.drain();
    // Per thread, so a thread that ends or starts within the span counts only for the time it was seen in both.
    auto sample = [&] {
        std::map<pid_t, std::pair<std::string, double>> threads;  // thread id -> (role, ns)
        for (const auto& [tid, thread] : thread_times(app.pid()))
            threads[tid] = {"app_" + role_of(app.pid(), tid, thread.first), thread.second};
        for (const auto& [pid, name] : descendants(app.pid()))
            for (const auto& [tid, thread] : thread_times(pid))
                threads[tid] = {name.find("WebProc") != std::string::npos ? "web" : "net", thread.second};
        return threads;
    };
    auto before = sample();
    auto started = Clock::now();
    for (auto until = started + SPAN; Clock::now() < until;) app.drain();
    auto after = sample();
    const auto ended = Clock::now();
    double span_ns = std::chrono::duration<double, std::nano>(ended - started).count();
    std::map<std::string, double> pct = {{"app_pct", 0.0}, {"web_pct", 0.0}, {"net_pct", 0.0}, {"total_pct", 0.0}};
    for (const auto& [tid, thread] : after) {
        auto was = before.find(tid);
        if (was == before.end()) continue;
        double v = 100.0 * (thread.second - was->second.second) / span_ns;
        pct[thread.first + "_pct"] += v;
        if (thread.first.rfind("app_", 0) == 0) pct["app_pct"] += v;
        pct["total_pct"] += v;
    }
    const auto painted = repaints_between(repaints, started, ended);
    pct["accelerated"] = app.log().find("web view compositing accelerated=true") != std::string::npos ? 1.0 : 0.0;
    pct["repaint_passes_per_s"] = painted.passes / (span_ns / 1e9);
    pct["repainted_kpx_per_s"] = painted.pixels / 1e3 / (span_ns / 1e9);
    return pct;
}

// One measurement of one contender: its figures by name, or a failure text.
using Measure = std::function<std::map<std::string, double>(const std::string& display, std::string& failure)>;

// RUNS rounds, each measuring every contender once in turn; min, median and max of each figure over the rounds
// (named with the contender's prefix), with the load average at the start and the end.
void interleaved(benchmark::State& state, const std::vector<std::pair<std::string, Measure>>& contenders) {
    const std::string& display = xvfb().display();
    if (display.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    constexpr int RUNS = 5;
    std::map<std::string, std::vector<double>> runs;
    const double load_at_start = load_average();
    for (auto _ : state) {
        for (int run = 0; run < RUNS; ++run) {
            for (const auto& [prefix, measure] : contenders) {
                std::string failure;
                auto figures = measure(display, failure);
                if (!failure.empty()) {
                    state.SkipWithError(failure.c_str());
                    return;
                }
                for (const auto& [name, v] : figures) runs[prefix + name].push_back(v);
            }
        }
    }
    for (auto& [name, values] : runs) {
        std::sort(values.begin(), values.end());
        state.counters[name + "_min"] = values.front();
        state.counters[name + "_median"] = values[values.size() / 2];
        state.counters[name + "_max"] = values.back();
    }
    state.counters["load_start"] = load_at_start;
    state.counters["load_end"] = load_average();
}

// This tree's build and, when TESSEL_BENCH_BEFORE_APP names an older one, that build first (prefix "before_").
std::vector<std::pair<std::string, std::string>> programs_compared() {
    std::vector<std::pair<std::string, std::string>> programs = {{"", program_under_test()}};
    if (const char* before = std::getenv("TESSEL_BENCH_BEFORE_APP"); before && *before)
        programs.insert(programs.begin(), {"before_", before});
    return programs;
}

// Built front-ends on disk, each shown in an editor of its own beside the packed one (prefix "<name>_editor_"),
// named by TESSEL_BENCH_FRONTENDS as "<name>=<folder>" entries split by commas: a copy of the page with one kind
// of drawing changed, to see which one the web process's memory follows.
std::vector<std::pair<std::string, std::string>> frontends_compared() {
    std::vector<std::pair<std::string, std::string>> out;
    const char* text = std::getenv("TESSEL_BENCH_FRONTENDS");
    std::istringstream entries(text ? text : "");
    for (std::string entry; std::getline(entries, entry, ',');)
        if (const auto equals = entry.find('='); equals != std::string::npos && equals > 0)
            out.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    return out;
}

// Applications of the packed page started with environment entries of their own, named by `variable`
// (TESSEL_BENCH_EDITORS for editors, TESSEL_BENCH_LISTS for windows on the pipelines list) as
// "<name>=<VAR>=<value>;<VAR>=<value>..." entries split by commas: the same page under another setting of the web
// engine (JSC_useFTLJIT=0, JSC_logGC=1, ...), which the web process inherits.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> settings_compared(const char* variable) {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
    const char* text = std::getenv(variable);
    std::istringstream entries(text ? text : "");
    for (std::string entry; std::getline(entries, entry, ',');) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::map<std::string, std::string> env;
        std::istringstream settings(entry.substr(equals + 1));
        for (std::string setting; std::getline(settings, setting, ';');)
            if (const auto at = setting.find('='); at != std::string::npos && at > 0)
                env[setting.substr(0, at)] = setting.substr(at + 1);
        out.emplace_back(entry.substr(0, equals), env);
    }
    return out;
}

// Runs of the running pipeline, each measured apart, with the window on `view`. TESSEL_BENCH_BEFORE_APP names an
// older build measured in turn with ours in the same run (its figures carry "before_"), each front-end of
// TESSEL_BENCH_FRONTENDS is measured in turn too, served by this tree's program (its figures carry "<name>_") and
// by the older build ("before_<name>_"), and
// so is each application of TESSEL_BENCH_EDITORS (the editor row) or TESSEL_BENCH_LISTS (the list row), this tree's
// program with those environment entries (a web engine option, a shell setting; "<name>_").
void running_pipeline_cpu(benchmark::State& state, View view) {
    std::vector<std::pair<std::string, Measure>> contenders;
    for (const auto& [prefix, program] : programs_compared())
        contenders.emplace_back(prefix, [program, view](const std::string& display, std::string& failure) {
            return running_cost(program, display, view, failure);
        });
    for (const auto& [name, folder] : frontends_compared())
        for (const auto& [prefix, program] : programs_compared())
            contenders.emplace_back(prefix + name + "_",
                                    [program, folder, view](const std::string& display, std::string& failure) {
                                        return running_cost(program, display, view, failure, folder);
                                    });
    for (const auto& [name, settings] :
         settings_compared(view == View::List ? "TESSEL_BENCH_LISTS" : "TESSEL_BENCH_EDITORS"))
        contenders.emplace_back(name + "_", [settings, view](const std::string& display, std::string& failure) {
            return running_cost(program_under_test(), display, view, failure, {}, settings);
        });
    interleaved(state, contenders);
    // The editor's rendering passes without a GPU, which the machine's load does not raise: the spectrum's thirty
    // payloads a second, the cables' dash steps (ten a second) and the header's read-outs (one to three), some of
    // them falling in one pass: about 35. A page that repaints with every frame its panels ask for (as the
    // palette's scroll bar in the toolkit's style did) shows sixty, or as many as the web view keeps up with.
    constexpr double EDITOR_PASSES_PER_S_BUDGET = 40.0;
    if (view == View::Editor && state.counters.count("repaint_passes_per_s_median") &&
        state.counters["accelerated_max"] == 0.0 &&
        state.counters["repaint_passes_per_s_median"] > EDITOR_PASSES_PER_S_BUDGET)
        state.SkipWithError(("the editor painted " + one_decimal(state.counters["repaint_passes_per_s_median"]) +
                             " rendering passes a second, more than " + one_decimal(EDITOR_PASSES_PER_S_BUDGET))
                                .c_str());
}

void BM_RunningTenNodePipelineCpu(benchmark::State& state) { running_pipeline_cpu(state, View::List); }
void BM_RunningTenNodePipelineEditorCpu(benchmark::State& state) { running_pipeline_cpu(state, View::Editor); }

// What one process maps, from /proc/<pid>/smaps (MiB): its PSS, the anonymous and file-backed parts of it, the
// memory only it maps (USS), and its PSS by what holds it: the GL driver (Mesa's software renderer, the LLVM it
// runs on and the libraries that come with them), WebKit's speech-synthesis voices (flite, linked by WebKit, their
// relocated data in every process that loads it), WebKit and JavaScriptCore, the program's own file (`program`),
// the other libraries and files, the malloc heaps and other anonymous memory, JIT code (anonymous, writable and
// executable), and shared memory (the window's and the view's buffers).
std::map<std::string, double> memory_split(pid_t pid, const std::string& program) {
    const auto category = [&program](const std::string& name, const std::string& perms) -> std::string {
        const auto base = name.substr(name.rfind('/') + 1);
        const auto starts = [&base](const char* prefix) { return base.rfind(prefix, 0) == 0; };
        if (name.empty()) return perms.find('x') != std::string::npos ? "jit" : "heap";
        if (name == "[heap]" || name == "[stack]" || name.rfind("[anon", 0) == 0) return "heap";
        if (name.rfind("/memfd:", 0) == 0 || starts("SYSV") || name.rfind("/dev/shm/", 0) == 0) return "shm";
        if (name[0] == '[') return "libs";
        if (name == program) return "program";
        if (starts("libLLVM") || base.find("_dri.so") != std::string::npos || starts("libz3.") ||
            starts("libglapi.") || starts("libGLX_mesa.") || starts("libEGL_mesa.") || starts("libdrm_") ||
            starts("libgallium"))
            return "gl_driver";
        if (starts("libflite")) return "flite";
        if (starts("libwebkit2gtk") || starts("libjavascriptcoregtk")) return "webkit";
        return "libs";
    };
    std::map<std::string, double> kib = {{"pss", 0.0},        {"anon", 0.0},    {"file", 0.0},  {"uss", 0.0},
                                         {"gl_driver", 0.0}, {"flite", 0.0},   {"webkit", 0.0}, {"program", 0.0},
                                         {"libs", 0.0},      {"heap", 0.0},    {"jit", 0.0},   {"shm", 0.0}};
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, current = "libs";
    double mapping_pss = 0.0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {  // a mapping's header: range, permissions, offset, device, inode, name
            std::string perms, offset, device, inode, name;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            current = category(name, perms);
            continue;
        }
        long value = 0;
        if (!(fields >> value)) continue;
        if (first == "Pss:") {
            mapping_pss = double(value);
            kib["pss"] += mapping_pss;
            kib[current] += mapping_pss;
        } else if (first == "Private_Clean:" || first == "Private_Dirty:") {
            kib["uss"] += double(value);
        }
    }
    // The anonymous and file-backed parts are only in the roll-up.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (!(fields >> key >> value)) continue;
        if (key == "Pss_Anon:") kib["anon"] = double(value);
        if (key == "Pss_File:") kib["file"] = double(value);
    }
    std::map<std::string, double> mib;
    for (const auto& [name, value] : kib) mib[name] = value / 1024.0;
    return mib;
}

// The split of a process and of the web and network processes below it (MiB), after it has run for SETTLE, named
// "app_<figure>_mib", "web_..." and "net_...", with "total_pss_mib", "total_uss_mib" and "total_anon_mib". With
// TESSEL_BENCH_SMAPS_DIR, each process's smaps goes to "<dir>/<prefix><process>-<n>.smaps" as well, for a look at
// each mapping.
std::map<std::string, double> memory_after_settling(App& app, const std::string& program, const std::string& prefix) {
    constexpr auto SETTLE = std::chrono::seconds(6);
    for (auto until = Clock::now() + SETTLE; Clock::now() < until;) app.drain();
    static std::map<std::string, int> rounds;
    const int round = rounds[prefix]++;
    const char* smaps_dir = std::getenv("TESSEL_BENCH_SMAPS_DIR");
    std::map<std::string, double> out;
    const auto add = [&](const std::string& process, pid_t pid, const std::string& binary) {
        for (const auto& [name, mib] : memory_split(pid, binary)) out[process + "_" + name + "_mib"] += mib;
        if (smaps_dir && *smaps_dir) {
            std::ifstream from("/proc/" + std::to_string(pid) + "/smaps");
            std::ofstream(std::string(smaps_dir) + "/" + prefix + process + "-" + std::to_string(round) + ".smaps")
                << from.rdbuf();
        }
    };
    add("app", app.pid(), program);
    for (const auto& [pid, name] : descendants(app.pid()))
        add(name.find("WebProc") != std::string::npos ? "web" : "net", pid, {});
    for (const char* figure : {"pss", "uss", "anon"})
        out[std::string("total_") + figure + "_mib"] = out[std::string("app_") + figure + "_mib"] +
                                                        out[std::string("web_") + figure + "_mib"] +
                                                        out[std::string("net_") + figure + "_mib"];
    return out;
}

// Memory of ours running the stored 10-node pipeline (on the pipelines list, "list_", and in its editor,
// "editor_"), in turn with the anchors: a blank WebKitGTK view in a shown window ("blank_"), its own process, web
// process and network process, and the same view with its own process kept from loading the GL driver as our shell
// keeps ours ("blank_ui_gl_off_": the like-for-like floor). With TESSEL_BENCH_BEFORE_APP, the older build's figures
// carry "before_"; each front-end of TESSEL_BENCH_FRONTENDS adds an editor served by this tree's program
// ("<name>_editor_"), and so does each application of TESSEL_BENCH_EDITORS (and TESSEL_BENCH_LISTS, on the
// list: "<name>_list_"), this tree's program and page with those environment entries.
void BM_TenNodePipelineMemoryBesideBlankView(benchmark::State& state) {
    std::vector<std::pair<std::string, Measure>> contenders;
    for (const bool ui_gl_off : {false, true}) {
        const std::string prefix = ui_gl_off ? "blank_ui_gl_off_" : "blank_";
        contenders.emplace_back(prefix, [prefix, ui_gl_off](const std::string& display, std::string& failure) {
            Home folder;
            std::map<std::string, std::string> env;
            if (ui_gl_off) env["TESSEL_BLANK_VIEW_UI_GL"] = "off";
            App app(folder.path, display, TESSEL_BLANK_VIEW_BINARY, env);
            if (!app.wait_for("blank view shown")) {
                failure = "the blank view did not load:\n" + app.log();
                return std::map<std::string, double>{};
            }
            return memory_after_settling(app, TESSEL_BLANK_VIEW_BINARY, prefix);
        });
    }
    // One run of `program` on `view`, serving `frontend` (a built front-end folder) instead of its own when given,
    // with `settings` added to its environment.
    const auto running = [](const std::string& prefix, const std::string& program, View view,
                            const std::string& frontend,
                            const std::map<std::string, std::string>& settings = {}) -> Measure {
        return [prefix, program, view, frontend, settings](const std::string& display, std::string& failure) {
            Home folder;
            store_running_pipeline(folder.path + "/data/app.qova.tessel");
            auto env = view_env(view);
            if (!frontend.empty()) env["TESSEL_FRONTEND_DIR"] = frontend;
            for (const auto& [key, value] : settings) env[key] = value;
            App app(folder.path, display, program, env);
            if (!app.wait_for("main window shown") || !app.wait_for("pipeline started")) {
                failure = "the application did not start its pipeline:\n" + app.log();
                return std::map<std::string, double>{};
            }
            pointer_aside(display);
            std::error_code ignored;
            const auto resolved = fs::canonical(program, ignored);
            return memory_after_settling(app, ignored ? program : resolved.string(), prefix);
        };
    };
    for (const auto& [prefix, program] : programs_compared())
        for (View view : {View::List, View::Editor}) {
            const std::string name = prefix + (view == View::List ? "list_" : "editor_");
            contenders.emplace_back(name, running(name, program, view, {}));
        }
    for (const auto& [name, folder] : frontends_compared())
        contenders.emplace_back(name + "_editor_", running(name + "_editor_", program_under_test(), View::Editor, folder));
    for (View view : {View::List, View::Editor}) {
        const std::string suffix = view == View::List ? "_list_" : "_editor_";
        for (const auto& [name, settings] :
             settings_compared(view == View::List ? "TESSEL_BENCH_LISTS" : "TESSEL_BENCH_EDITORS"))
            contenders.emplace_back(name + suffix, running(name + suffix, program_under_test(), view, {}, settings));
    }
    interleaved(state, contenders);
}

// Anonymous memory (MiB, from smaps_rollup) of one process.
double anonymous_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line, key;
    long kib = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> kib && key == "Anonymous:") return double(kib) / 1024.0;
    }
    return 0.0;
}

// The JavaScript collector's threads alive in a web process (its marking helpers and its collector thread): they
// end a few seconds after a collection, so none means the page's heap has not been collected for a while.
int collector_threads(pid_t pid) {
    int count = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        if (name.find("HeapHelper") != std::string::npos || name.find("ollector Thread") != std::string::npos) ++count;
    }
    ::closedir(dir);
    return count;
}

// How far the low points of one process may rise over a memory-over-time run, in MiB. The editor's web process
// by the goal for an hour of a running pipeline. The list page's allocates little (about 0.3 MB a minute, mostly
// the run timer's ticks) and its low points stayed within 0.5 MiB over an hour, and within 2 MiB in every earlier
// run, whenever its heap was collected; left uncollected they rise by about 0.2 MiB a minute without a fall, +2.5
// to +3.1 MiB in a 20-minute run. Ours and the network process as the editor's.
double low_growth_limit_mib(View view, const std::string& process) {
    constexpr double EDITOR_MIB = 20.0;
    constexpr double LIST_PAGE_MIB = 2.0;
    return view == View::List && process == "web" ? LIST_PAGE_MIB : EDITOR_MIB;
}

// The anonymous memory of ours, the web process and the network process while the stored 10-node pipeline runs
// for TESSEL_BENCH_MINUTES (whole minutes, 7 to 1440; 20 by default), read every 30 s, with the window on the
// pipelines list ("list_") and on the pipeline's editor ("editor_"), both applications running side by side on the
// same X server for the whole span (and the older build's pair beside them with TESSEL_BENCH_BEFORE_APP,
// "before_"). A web process's memory is a sawtooth between its collections, so its low points are what is
// compared: the lowest reading of the first five minutes after the first minute ("_low_first_mib") against the
// lowest of the last five ("_low_last_mib"), and their difference ("_low_growth_mib"). Every reading is written to
// the standard error as it is taken, with the count of the web process's collector threads alive
// ("_web_gc_threads") and its id ("_web_pid"), and to TESSEL_BENCH_SERIES (a file) when that is set; the editors of
// TESSEL_BENCH_FRONTENDS and TESSEL_BENCH_EDITORS run beside them, and TESSEL_BENCH_LOG_DIR keeps every
// application's log, and TESSEL_BENCH_LISTS adds windows on the list the same way. The row fails when a
// process of this build's pair (not the older one, not the ones beside) grew from low point to low point by more
// than its limit (low_growth_limit_mib); the verdict of every process, judged or not, is written to the standard
// error at the end and its limit kept as "_low_growth_limit_mib". The editor's web process grew by about 80 MiB a
// minute once it had run for eight minutes, while each batch of events reached the page as a new script.
void BM_TenNodePipelineMemoryOverTime(benchmark::State& state) {
    const std::string& display = xvfb().display();
    if (display.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    constexpr auto PERIOD = std::chrono::seconds(30);
    constexpr double WINDOW_MIN = 5.0;
    double minutes = 20.0;
    if (const char* text = std::getenv("TESSEL_BENCH_MINUTES"); text && *text) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);  // whole minutes: no locale in the way
        if (!end || *end != '\0' || value < 7 || value > 24 * 60) {
            state.SkipWithError("TESSEL_BENCH_MINUTES takes whole minutes from 7 to 1440");
            return;
        }
        minutes = double(value);
    }
    struct Run {
        std::string prefix;
        View view;
        bool judged;  // this build's own pair, which fails the row
        std::unique_ptr<Home> home;
        std::unique_ptr<App> app;
        std::vector<std::pair<double, std::map<std::string, double>>> series;  // minute -> figures
    };
    std::vector<Run> runs;
    for (const auto& [prefix, program] : programs_compared())
        for (View view : {View::List, View::Editor}) {
            Run run{prefix + (view == View::List ? "list_" : "editor_"), view, prefix.empty(), std::make_unique<Home>(),
                    nullptr, {}};
            store_running_pipeline(run.home->path + "/data/app.qova.tessel");
            run.app = std::make_unique<App>(run.home->path, display, program, view_env(view));
            runs.push_back(std::move(run));
        }
    for (const auto& [name, folder] : frontends_compared()) {
        Run run{name + "_editor_", View::Editor, false, std::make_unique<Home>(), nullptr, {}};
        store_running_pipeline(run.home->path + "/data/app.qova.tessel");
        auto env = view_env(View::Editor);
        env["TESSEL_FRONTEND_DIR"] = folder;
        run.app = std::make_unique<App>(run.home->path, display, program_under_test(), env);
        runs.push_back(std::move(run));
    }
    for (View view : {View::List, View::Editor})
        for (const auto& [name, settings] :
             settings_compared(view == View::List ? "TESSEL_BENCH_LISTS" : "TESSEL_BENCH_EDITORS")) {
            Run run{name + (view == View::List ? "_list_" : "_editor_"), view, false, std::make_unique<Home>(), nullptr,
                    {}};
            store_running_pipeline(run.home->path + "/data/app.qova.tessel");
            auto env = view_env(view);
            for (const auto& [variable, value] : settings) env[variable] = value;
            run.app = std::make_unique<App>(run.home->path, display, program_under_test(), env);
            runs.push_back(std::move(run));
        }
    if (const char* folder = std::getenv("TESSEL_BENCH_LOG_DIR"); folder && *folder)
        for (auto& run : runs) run.app->tee(std::string(folder) + "/" + run.prefix + "log");
    for (auto& run : runs)
        if (!run.app->wait_for("main window shown") || !run.app->wait_for("pipeline started")) {
            state.SkipWithError(("the application did not start its pipeline:\n" + run.app->log()).c_str());
            return;
        }
    std::ofstream series_file;
    if (const char* path = std::getenv("TESSEL_BENCH_SERIES"); path && *path) series_file.open(path);
    const double load_at_start = load_average();
    for (auto _ : state) {
        const auto started = Clock::now();
        for (int sample = 0;; ++sample) {
            const auto at = started + sample * PERIOD;
            for (; Clock::now() < at;)
                for (auto& run : runs) run.app->drain();
            const double minute = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
            if (minute > minutes + 0.1) break;
            std::string line = "minute " + one_decimal(minute) + " load " + one_decimal(load_average());
            for (auto& run : runs) {
                std::map<std::string, double> anon = {
                    {"app", anonymous_mib(run.app->pid())}, {"web", 0.0}, {"net", 0.0}};
                int gc_threads = 0;
                pid_t web_pid = 0;
                for (const auto& [pid, name] : descendants(run.app->pid())) {
                    const bool web = name.find("WebProc") != std::string::npos;
                    anon[web ? "web" : "net"] += anonymous_mib(pid);
                    if (web) {
                        gc_threads += collector_threads(pid);
                        web_pid = pid;
                    }
                }
                run.series.emplace_back(minute, anon);
                for (const auto& [name, mib] : anon) line += " " + run.prefix + name + " " + one_decimal(mib);
                line += " " + run.prefix + "web_gc_threads " + std::to_string(gc_threads);
                line += " " + run.prefix + "web_pid " + std::to_string(web_pid);
            }
            std::fprintf(stderr, "%s\n", line.c_str());
            if (series_file) series_file << line << "\n" << std::flush;
        }
    }
    std::string grown;
    for (const auto& run : runs)
        for (const char* process : {"app", "web", "net"}) {
            double first = 1e300, last = 1e300, peak = 0;
            for (const auto& [minute, anon] : run.series) {
                const double mib = anon.at(process);
                if (minute >= 1.0 && minute < 1.0 + WINDOW_MIN) first = std::min(first, mib);
                if (minute >= minutes - WINDOW_MIN) last = std::min(last, mib);
                peak = std::max(peak, mib);
            }
            const std::string name = run.prefix + process + "_anon";
            const double limit = low_growth_limit_mib(run.view, process);
            state.counters[name + "_low_first_mib"] = first;
            state.counters[name + "_low_last_mib"] = last;
            state.counters[name + "_low_growth_mib"] = last - first;
            state.counters[name + "_low_growth_limit_mib"] = limit;
            state.counters[name + "_max_mib"] = peak;
            const bool over = last - first > limit;
            std::fprintf(stderr, "low points %s: %s -> %s MiB, %s%s (limit %s)%s\n", name.c_str(),
                         one_decimal(first).c_str(), one_decimal(last).c_str(), last >= first ? "+" : "",
                         one_decimal(last - first).c_str(), one_decimal(limit).c_str(),
                         over ? (run.judged ? " GREW" : " grew (beside, not judged)") : "");
            if (run.judged && over)
                grown += name + " grew from " + one_decimal(first) + " to " + one_decimal(last) + " MiB (limit " +
                         one_decimal(limit) + "); ";
        }
    state.counters["minutes"] = minutes;
    state.counters["load_start"] = load_at_start;
    state.counters["load_end"] = load_average();
    if (!grown.empty())
        state.SkipWithError(("low points grew more than their limits: " + grown).c_str());
}

void BM_ColdStartIdle(benchmark::State& state) { start_and_measure(state, false); }
void BM_ColdStartWithTenNodePipeline(benchmark::State& state) { start_and_measure(state, true); }

BENCHMARK(BM_ColdStartIdle)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ColdStartWithTenNodePipeline)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RunningTenNodePipelineCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RunningTenNodePipelineEditorCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TenNodePipelineMemoryBesideBlankView)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TenNodePipelineMemoryOverTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
