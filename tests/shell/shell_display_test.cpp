// The real qova-tessel binary under Xvfb with a private PulseAudio: the splash, then the main window no earlier
// than 4.2 s later; a page's commands, facility calls and events through the web view (and events after a
// reload); refusals by the command authority; window geometry across a restart; a global shortcut pressed with
// xdotool; one instance per user (and, on a session bus, the second launch bringing the first one's window
// forward); the file and message dialogs.
// Screenshots of the splash and the main window are kept in the build tree (CI artifacts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pulse_server.h"
#include "support/xvfb_server.h"
#include "temp_folder.h"
#include "support/real_component.h"
#include "support/tool_run.h"

extern char** environ;

namespace tessel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_changes,
            const std::string& output_file) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!env_changes.count(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env_changes)
        if (value != "<unset>") env_text.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

using Xvfb = test::XvfbServer;

struct VisibleWindow {
    std::string id;
    std::string role;
    int x = 0, y = 0, width = 0, height = 0;
};

class ShellDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb();
        std::string why;
        pulse_ = test::PulseServer::start(&why).release();
        if (!pulse_) std::fprintf(stderr, "private PulseAudio: %s\n", why.c_str());
    }
    static void TearDownTestSuite() {
        delete pulse_;
        delete xvfb_;
    }

    void SetUp() override {
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_NE(pulse_, nullptr);
        std::string templ = fs::temp_directory_path().string() + "/tessel-display-XXXXXX";
        home_ = ::mkdtemp(templ.data());
        for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(home_ + "/" + sub);
        fs::permissions(home_ + "/runtime", fs::perms::owner_all);
        data_ = home_ + "/data/app.qova.tessel";
    }
    void TearDown() override {
        stop_app();
        // The web view's helper processes end a moment after the application and may still write their caches
        // into the folder then; it is removed once nothing adds to it any more.
        std::error_code ec;
        bool removed = test::eventually([&] {
            fs::remove_all(home_, ec);
            return !ec;
        }, 30s);
        EXPECT_TRUE(removed) << home_ << ": " << ec.message();
    }

    void start_app(const std::string& frontend = TESSEL_TEST_PAGES) {
        log_ = home_ + "/app-" + std::to_string(++runs_) + ".log";
        app_ = spawn({TESSEL_APP_BINARY}, env(frontend), log_);
        ASSERT_GT(app_, 0);
    }
    std::map<std::string, std::string> env(const std::string& frontend) const {
        // Without a session bus unless the test runs on one of its own (dbus-run-session).
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::map<std::string, std::string> vars{{"DISPLAY", xvfb_->display()},      {"WAYLAND_DISPLAY", "<unset>"},
                {"DBUS_SESSION_BUS_ADDRESS", session_bus_ && bus ? bus : "<unset>"}, {"NO_AT_BRIDGE", "1"},
                {"XDG_DATA_HOME", home_ + "/data"},
                {"XDG_CONFIG_HOME", home_ + "/config"}, {"XDG_CACHE_HOME", home_ + "/cache"},
                {"XDG_RUNTIME_DIR", home_ + "/runtime"}, {"HOME", home_},
                {"NO_COLOR", "1"},                      {"TESSEL_FRONTEND_DIR", frontend},
                {"GDK_BACKEND", "x11"}};
        for (const auto& [name, value] : extra_env_) vars[name] = value;
        return vars;
    }
    // SIGTERM, then the exit status.
    int stop_app() {
        if (app_ <= 0) return -1;
        ::kill(app_, SIGTERM);
        int status = -1;
        bool ended = test::eventually([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 15s);
        if (!ended) {
            ::kill(app_, SIGKILL);
            ::waitpid(app_, &status, 0);
        }
        app_ = -1;
        EXPECT_TRUE(ended) << "the application did not end on SIGTERM";
        return status;
    }

    std::string log() const { return read_file(log_); }
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return test::eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    nlohmann::json results() const {
        return nlohmann::json::parse(read_file(data_ + "/results.json"), nullptr, false);
    }
    bool wait_result(const std::string& key, std::chrono::milliseconds limit = 30s) const {
        return test::eventually([&] {
            auto r = results();
            return r.is_object() && r.contains(key);
        }, limit);
    }

    std::string x(const std::string& command) const {
        return test::command_output("DISPLAY=" + xvfb_->display() + " " + command + " 2>/dev/null").out;
    }
    std::vector<VisibleWindow> visible_windows() const {
        std::vector<VisibleWindow> out;
        std::istringstream ids(x("xdotool search --onlyvisible --name '^Qova Tessel$'"));
        std::string id;
        while (ids >> id) {
            VisibleWindow w;
            w.id = id;
            std::smatch m;
            auto role = x("xprop -id " + id + " WM_WINDOW_ROLE");
            if (std::regex_search(role, m, std::regex("\"([^\"]*)\""))) w.role = m[1];
            auto geometry = x("xdotool getwindowgeometry " + id);
            if (std::regex_search(geometry, m, std::regex("Position: (-?\\d+),(-?\\d+)"))) {
                w.x = std::stoi(m[1]);
                w.y = std::stoi(m[2]);
            }
            if (std::regex_search(geometry, m, std::regex("Geometry: (\\d+)x(\\d+)"))) {
                w.width = std::stoi(m[1]);
                w.height = std::stoi(m[2]);
            }
            out.push_back(w);
        }
        return out;
    }
    std::optional<VisibleWindow> visible(const std::string& role) const {
        for (const auto& w : visible_windows())
            if (w.role == role) return w;
        return std::nullopt;
    }
    // A screenshot of a screen area into the build tree's artifact folder; returns its size in bytes.
    std::uintmax_t screenshot(const std::string& name, int x0, int y0, int width, int height) const {
        fs::create_directories(TESSEL_ARTIFACT_DIR);
        std::string path = std::string(TESSEL_ARTIFACT_DIR) + "/" + name;
        std::string cmd = "ffmpeg -loglevel error -y -f x11grab -video_size " + std::to_string(width) + "x" +
                          std::to_string(height) + " -i " + xvfb_->display() + "+" + std::to_string(x0) + "," +
                          std::to_string(y0) + " -frames:v 1 '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::error_code ec;
        return fs::file_size(path, ec);
    }
    // The visible top-level window titled exactly `title`, once it is there.
    std::optional<VisibleWindow> wait_window(const std::string& title) const {
        std::optional<VisibleWindow> found;
        test::eventually([&] {
            std::istringstream ids(x("xdotool search --onlyvisible --name '^" + title + "$'"));
            std::string id;
            if (!(ids >> id)) return false;
            VisibleWindow w;
            w.id = id;
            std::smatch m;
            auto geometry = x("xdotool getwindowgeometry " + id);
            if (std::regex_search(geometry, m, std::regex("Position: (-?\\d+),(-?\\d+)"))) {
                w.x = std::stoi(m[1]);
                w.y = std::stoi(m[2]);
            }
            if (std::regex_search(geometry, m, std::regex("Geometry: (\\d+)x(\\d+)"))) {
                w.width = std::stoi(m[1]);
                w.height = std::stoi(m[2]);
            }
            found = w;
            return w.width > 0;
        }, 30s);
        return found;
    }
    int main_shown_after_ms() const {
        std::smatch m;
        auto text = log();
        if (std::regex_search(text, m, std::regex("main window shown after_ms=(\\d+)"))) return std::stoi(m[1]);
        return -1;
    }

    static Xvfb* xvfb_;
    static test::PulseServer* pulse_;
    std::string home_, data_, log_;
    pid_t app_ = -1;
    int runs_ = 0;
    bool session_bus_ = false;
    std::map<std::string, std::string> extra_env_;  // more variables for the application, set by a test
};

Xvfb* ShellDisplay::xvfb_ = nullptr;
test::PulseServer* ShellDisplay::pulse_ = nullptr;

TEST_F(ShellDisplay, SplashThenMainAndCommandsThroughTheWebView) {
    start_app();
    // The splash is on screen from its creation for at least 4.2 s, whether its page has loaded yet or not (on a
    // loaded machine the page may finish only as the splash ends); it is measured as soon as it is there.
    std::optional<VisibleWindow> splash;
    ASSERT_TRUE(test::eventually([&] {
        splash = visible("splash");
        return splash && splash->width > 0;
    }, 30s)) << log();
    EXPECT_EQ(splash->width, 1104);  // the splash size for a 1920 x 1080 monitor
    EXPECT_EQ(splash->height, 736);
    // While the splash shows, the main window exists but is not on screen. The screen is looked at before the log
    // is read: the main window is shown first, then its showing is logged, so one shown on time is never taken for
    // one shown beside the splash.
    bool main_on_screen = visible("main").has_value();
    if (main_shown_after_ms() < 0) {
        EXPECT_FALSE(main_on_screen) << "the main window showed beside the splash";
    }
    ASSERT_TRUE(wait_log("page loaded window=\"splash\"")) << log();
    // The page paints a moment after it has loaded: a drawn splash compresses far worse than an empty one. Looked at
    // while the splash is still up.
    bool drawn = test::eventually([&] {
        return screenshot("splash-window.png", splash->x, splash->y, splash->width, splash->height) > 1000u ||
               main_shown_after_ms() >= 0;
    }, 10s);
    if (main_shown_after_ms() < 0) {
        EXPECT_TRUE(drawn) << "the splash page was not drawn";
    }
    // The splash is one drag region: pressed anywhere and moved, the window follows (within its 4.2 s; the gesture
    // is paced as a hand would move, by xdotool's own pauses between the steps).
    const int cx = splash->x + splash->width / 2, cy = splash->y + splash->height / 2;
    x("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " sleep 0.05 mousedown 1 sleep 0.05" +
      " mousemove " + std::to_string(cx + 40) + " " + std::to_string(cy + 25) + " sleep 0.05 mousemove " +
      std::to_string(cx + 80) + " " + std::to_string(cy + 50) + " sleep 0.05 mouseup 1");
    bool moved = test::eventually([&] {
        auto now = visible("splash");
        return now && now->x == splash->x + 80 && now->y == splash->y + 50;
    }, 3s);
    if (main_shown_after_ms() < 0) {
        EXPECT_TRUE(moved) << "the splash did not follow the drag";
    }

    ASSERT_TRUE(wait_log("main window shown")) << log();
    EXPECT_GE(main_shown_after_ms(), 4200);
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); }));
    EXPECT_FALSE(visible("splash"));
    auto main = *visible("main");
    EXPECT_EQ(main.width, 1200);
    EXPECT_EQ(main.height, 800);

    // The crash log's path is logged in its display form.
    EXPECT_NE(log().find("crash log path=" + data_ + "/logs/crashes.jsonl\n"), std::string::npos) << log();

    // The splash's calls were refused by the authority.
    EXPECT_TRUE(wait_log("error=\"Command plugin:store|load not allowed by ACL\""));
    EXPECT_TRUE(wait_log("error=\"Command get_logs not allowed by ACL\""));
    EXPECT_NE(log().find("command refused window=\"splash\""), std::string::npos);

    ASSERT_TRUE(wait_result("registered")) << log();
    auto r = results();
    EXPECT_EQ(r["platform"], "linux");
    EXPECT_EQ(r["get_logs"], (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(r["foo"], (nlohmann::json{{"err", "Command foo not found"}}));
    EXPECT_EQ(r["os"], (nlohmann::json{{"ok", "linux"}}));
    EXPECT_EQ(r["set_title"], (nlohmann::json{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(r["open_file_url"], (nlohmann::json{{"err", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(r["stop_pipeline"], (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(r["event"]["ok"]["kind"], "stopped") << r.dump();
    EXPECT_EQ(r["registered"], (nlohmann::json{{"ok", nullptr}}));
    EXPECT_TRUE(wait_log("navigation blocked url=\"http://127.0.0.1:8123/elsewhere\""));

    // The autostart entry the page enabled is a valid desktop entry.
    auto entry = home_ + "/config/autostart/qova-tessel.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);

    // A global shortcut fires on a key press from outside the window, and on its release when the chord is let go
    // at once (xdotool lets Ctrl go before the key, so the key's release comes without the combination's
    // modifiers; a push-to-talk key that missed it stayed open).
    x("xdotool keydown ctrl+shift+k");
    x("xdotool keyup ctrl+shift+k");
    ASSERT_TRUE(test::eventually([&] {
        auto r = results();
        return r.is_object() && r.contains("shortcut") && r["shortcut"].size() >= 2;
    }, 30s)) << results().dump() << log();
    EXPECT_EQ(results()["shortcut"], (nlohmann::json{{{"shortcut", "Ctrl+Shift+KeyK"}, {"state", "Pressed"}},
                                                     {{"shortcut", "Ctrl+Shift+KeyK"}, {"state", "Released"}}}));

    // A second instance does not start beside the first.
    auto second_log = home_ + "/second.log";
    pid_t second = spawn({TESSEL_APP_BINARY}, env(TESSEL_TEST_PAGES), second_log);
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20s));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_file(second_log).find("Qova Tessel is already running"), std::string::npos);

    int exit_status = stop_app();
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
}

TEST_F(ShellDisplay, MainWindowGeometrySurvivesARestart) {
    start_app();
    ASSERT_TRUE(wait_log("main window shown")) << log();
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); }));
    auto id = visible("main")->id;
    x("xdotool windowmove " + id + " 140 90");
    x("xdotool windowsize " + id + " 1000 700");
    ASSERT_TRUE(test::eventually([&] {
        auto m = visible("main");
        return m && m->x == 140 && m->y == 90 && m->width == 1000 && m->height == 700;
    }));
    stop_app();

    start_app();
    ASSERT_TRUE(wait_log("main window shown")) << log();
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); }));
    auto main = *visible("main");
    EXPECT_EQ(main.x, 140);
    EXPECT_EQ(main.y, 90);
    EXPECT_EQ(main.width, 1000);
    EXPECT_EQ(main.height, 700);
}

// The dialog facility as a person meets it: the save dialog (title, suggested name, WAV filter) takes a typed path,
// the open dialog is cancelled with Escape, the message is confirmed with Return; the page gets each answer.
TEST_F(ShellDisplay, DialogsAnswerWhatThePersonChose) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/scenario.json") << R"({"mode":"dialogs"})";
    start_app();

    auto save = wait_window("Save the recording");
    ASSERT_TRUE(save) << log();
    EXPECT_GT(screenshot("dialog-save.png", save->x, save->y, save->width, save->height), 1000u);
    const std::string chosen = home_ + "/take-1.wav";
    x("xdotool windowfocus --sync " + save->id + " key --clearmodifiers ctrl+a type --delay 5 '" + chosen + "'");
    x("xdotool key --clearmodifiers Return");
    ASSERT_TRUE(wait_result("save")) << log();
    EXPECT_EQ(results()["save"], (nlohmann::json{{"ok", chosen}}));

    auto open = wait_window("Choose an audio file");
    ASSERT_TRUE(open) << log();
    x("xdotool windowfocus --sync " + open->id + " key --clearmodifiers Escape");
    ASSERT_TRUE(wait_result("open")) << log();
    EXPECT_EQ(results()["open"], (nlohmann::json{{"ok", nullptr}}));

    auto message = wait_window("Recording saved");
    ASSERT_TRUE(message) << log();
    EXPECT_GT(screenshot("dialog-message.png", message->x, message->y, message->width, message->height), 500u);
    x("xdotool windowfocus --sync " + message->id + " key --clearmodifiers Return");
    ASSERT_TRUE(wait_result("message")) << log();
    EXPECT_EQ(results()["message"], (nlohmann::json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(chosen));  // the dialog only names the file
}

// The main window's page reloaded while the shell holds its request for events: the new page's runtime asks
// anew and hears the next event.
TEST_F(ShellDisplay, APageReloadedWhileItWaitsForEventsStillHearsThem) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/scenario.json") << R"({"mode":"reload"})";
    start_app();
    ASSERT_TRUE(wait_result("event")) << results().dump() << log();
    auto r = results();
    EXPECT_EQ(r["loads"], 2) << r.dump();
    EXPECT_EQ(r["event"]["ok"]["kind"], "stopped") << r.dump();
}

// debug_panic through the window's own command path: the event loop panics after the answer, the application ends
// by the panic (abort) and leaves one record naming the main thread.
TEST_F(ShellDisplay, DebugPanicEndsTheApplicationWithACrashRecord) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/scenario.json") << R"({"mode":"debug_panic"})";
    start_app();
    int status = 0;
    const bool ended = test::eventually([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 60s);
    ASSERT_TRUE(ended) << "the application did not crash\n" << log();
    app_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::ifstream crashes(data_ + "/logs/crashes.jsonl");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(crashes, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 1u) << log();
    EXPECT_EQ(records[0]["thread"], "main");
    const std::string message = records[0]["message"];
    EXPECT_EQ(message.rfind("panicked at src/commands/", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(":\ndebug: intentional test panic")) << message;
}

// A pipeline of the virtual microphone through the test CLAP plug-in (or straight) to the virtual speakers.
nlohmann::json plugin_pipeline_scenario(bool with_plugin) {
    nlohmann::json graph = nlohmann::json::parse(R"({"nodes":[
        {"id":"mic","kind":"microphone","data":{"deviceId":"Virtual Microphone"}},
        {"id":"spk","kind":"speaker","data":{"deviceId":"Virtual Speakers"}}],
      "edges":[{"id":"e1","source":"mic","sourceHandle":"ch1","target":"spk"}]})");
    if (with_plugin) {
        graph["nodes"].push_back({{"id", "p"}, {"kind", "plugin"},
                                  {"data", {{"format", "clap"}, {"pluginId", "tessel.test.gain"},
                                            {"path", fs::canonical(TEST_FX_CLAP_PATH).string()}}}});
        graph["edges"] = nlohmann::json::parse(R"([{"id":"e1","source":"mic","sourceHandle":"ch1","target":"p"},
                                                   {"id":"e2","source":"p","target":"spk"}])");
    }
    return {{"mode", "pipeline"}, {"graph", graph}};
}

// Quitting with a plug-in node in a running pipeline: the instance is released on the event loop before the
// application ends, at once (it used to wait for a loop that had already stopped, 5 s for each plug-in call). The
// same quit without the plug-in, just before, is the machine's own time: the stall would add at least one 5 s wait.
TEST_F(ShellDisplay, QuittingReleasesAPlugInOfTheRunningPipeline) {
    fs::create_directories(data_);
    const std::string trace = home_ + "/plugin-trace.txt";
    extra_env_ = {{"TESSEL_AUDIO_BACKEND", "virtual"},
                  {"CLAP_PATH", fs::canonical(TEST_FX_CLAP_PATH).parent_path().string()},
                  {"TEST_FX_TRACE", trace}};
    std::chrono::duration<double> quit_time[2];
    for (const bool with_plugin : {false, true}) {
        SCOPED_TRACE(with_plugin ? "with the plug-in" : "without a plug-in");
        fs::remove(data_ + "/results.json");
        std::ofstream(data_ + "/scenario.json") << plugin_pipeline_scenario(with_plugin).dump();
        start_app();
        ASSERT_TRUE(wait_result("started")) << log();
        ASSERT_EQ(results()["started"], (nlohmann::json{{"ok", nullptr}})) << log();
        const auto quit = std::chrono::steady_clock::now();
        const int status = stop_app();
        quit_time[with_plugin] = std::chrono::steady_clock::now() - quit;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(read_file(trace), "destroyed\n") << log();
    std::printf("quit took %.2f s without the plug-in, %.2f s with it\n", quit_time[0].count(), quit_time[1].count());
    EXPECT_LT(quit_time[1].count(), quit_time[0].count() + 4.0) << log();
}

// The spectrum's windows of a running pipeline reach the page through the web view as the meter tick read them:
// 4096 32-bit floats of the virtual microphone's sine (each sample within its five decimals of the recurrence),
// with the meters of the same passes. A window may miss a block the sink skipped while the tick read the ring, so
// the best of twenty is judged.
TEST_F(ShellDisplay, AScopesWindowReachesThePageAsItsSamples) {
    fs::create_directories(data_);
    const nlohmann::json graph = nlohmann::json::parse(R"({"nodes":[
        {"id":"mic","kind":"microphone","data":{"deviceId":"Virtual Microphone"}},
        {"id":"sp","kind":"spectrum","data":{"smoothing":0.5}},
        {"id":"spk","kind":"speaker","data":{"deviceId":"Virtual Speakers"}}],
      "edges":[{"id":"e1","source":"mic","sourceHandle":"ch1","target":"sp","targetHandle":"ch1"},
               {"id":"e2","source":"sp","sourceHandle":"ch1","target":"spk","targetHandle":"ch1"}]})");
    std::ofstream(data_ + "/scenario.json") << nlohmann::json{{"mode", "scope"}, {"graph", graph}}.dump();
    extra_env_ = {{"TESSEL_AUDIO_BACKEND", "virtual"}};
    start_app();
    ASSERT_TRUE(wait_result("scope", 60s)) << results().dump() << log();
    const auto r = results();
    ASSERT_EQ(r["started"], (nlohmann::json{{"ok", nullptr}})) << log();
    const auto& windows = r["scope"]["windows"];
    ASSERT_EQ(windows.size(), 20u) << r.dump();
    double best = 1;
    for (const auto& w : windows) {
        EXPECT_EQ(w["channels"], 1);
        EXPECT_EQ(w["float32"], true);
        EXPECT_EQ(w["length"], 4096);
        EXPECT_EQ(w["nodeId"], "sp");
        best = std::min(best, w["stray"].get<double>());
    }
    EXPECT_LT(best, 5e-5) << windows.dump();
    EXPECT_NEAR(windows.back()["peak"].get<double>(), 0.5, 1e-3) << windows.dump();
    EXPECT_GE(r["scope"]["meters"].get<int>(), 20) << r.dump();
}

// A plug-in that never returns from processing holds the speaker's thread, so the audio thread never answers the
// stop at quit: the application waits the audio thread's reply time, says so, and ends anyway.
TEST_F(ShellDisplay, QuittingEndsWhenTheAudioThreadNeverAnswers) {
    fs::create_directories(data_);
    const std::string trace = home_ + "/plugin-trace.txt";
    std::ofstream(data_ + "/scenario.json") << plugin_pipeline_scenario(true).dump();
    extra_env_ = {{"TESSEL_AUDIO_BACKEND", "virtual"},
                  {"CLAP_PATH", fs::canonical(TEST_FX_CLAP_PATH).parent_path().string()},
                  {"TEST_FX_TRACE", trace}, {"TEST_FX_HANG", "1"}};
    start_app();
    ASSERT_TRUE(wait_result("started")) << log();
    ASSERT_TRUE(test::eventually([&] { return read_file(trace).find("hung") != std::string::npos; })) << log();
    const int status = stop_app();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
    EXPECT_NE(log().find("pipeline did not stop before exit"), std::string::npos) << log();
}

// The virtual microphone into one recorder of each format the recorders write.
struct TakeFormat {
    const char* file;
    nlohmann::json format;
};
const std::vector<TakeFormat>& take_formats() {
    static const std::vector<TakeFormat> formats{
        {"take.wav", {{"kind", "wav"}, {"bitDepth", "f32"}}},
        {"take.aiff", {{"kind", "aiff"}, {"bitDepth", "i16"}}},
        {"take.flac", {{"kind", "flac"}, {"bitDepth", "i16"}, {"compression", "default"}}},
        {"take.opus", {{"kind", "opus"}, {"bitrate", 96000}, {"application", "audio"}}},
        {"take.mp3", {{"kind", "mp3"}, {"bitrateKbps", 192}}},
    };
    return formats;
}
nlohmann::json recording_scenario(const std::string& folder) {
    nlohmann::json graph = {{"nodes", {{{"id", "mic"}, {"kind", "microphone"}, {"data", {{"deviceId", "Virtual Microphone"}}}}}},
                            {"edges", nlohmann::json::array()}};
    int n = 0;
    for (const auto& take : take_formats()) {
        const std::string id = "rec" + std::to_string(++n);
        graph["nodes"].push_back({{"id", id}, {"kind", "fileRecording"},
                                  {"data", {{"filePath", folder + "/" + take.file}, {"format", take.format}}}});
        graph["edges"].push_back({{"id", "e" + std::to_string(n)}, {"source", "mic"}, {"target", id}});
    }
    return {{"mode", "pipeline"}, {"graph", graph}};
}
// Seconds of audio a take decodes to (every sample ffmpeg can read, whatever its header says); -1 when none.
double decoded_seconds(const std::string& path) {
    const auto decoded = test::command_output("ffmpeg -v error -i '" + path + "' -f f32le -ac 1 -ar 48000 - | wc -c");
    return decoded.out.empty() ? -1.0 : double(std::stoll(decoded.out)) / 4.0 / 48000.0;
}
// Whether the last Ogg page of the file ends the stream.
bool ogg_ends_its_stream(const std::string& path) {
    const std::string bytes = read_file(path);
    const auto last = bytes.rfind("OggS");
    return last != std::string::npos && last + 5 < bytes.size() && (bytes[last + 5] & 0x04) != 0;
}

// The session ends under a running recording: log-out (SIGHUP) or the X server going away. Every take is finished
// as a quit finishes it (before, SIGHUP ended the program at once and the display's loss through GDK's own exit:
// the WAV kept what was flushed up to 2 s before, the Ogg Opus take had no end of stream), and the log says why.
TEST_F(ShellDisplay, SessionEndFinishesEveryTake) {
    for (const bool display_lost : {false, true}) {
        SCOPED_TRACE(display_lost ? "display connection lost" : "SIGHUP");
        const std::string folder = home_ + (display_lost ? "/takes-display" : "/takes-hup");
        fs::create_directories(folder);
        fs::create_directories(data_);
        fs::remove(data_ + "/results.json");
        std::ofstream(data_ + "/scenario.json") << recording_scenario(folder).dump();
        std::optional<Xvfb> own_display;
        extra_env_ = {{"TESSEL_AUDIO_BACKEND", "virtual"}};
        if (display_lost) {
            own_display.emplace();
            ASSERT_FALSE(own_display->display().empty());
            extra_env_["DISPLAY"] = own_display->display();
        }
        start_app();
        ASSERT_TRUE(wait_result("started")) << log();
        ASSERT_EQ(results()["started"], (nlohmann::json{{"ok", nullptr}})) << log();
        const auto started = std::chrono::steady_clock::now();
        // Three seconds of recording: more than the WAV writer's 2 s between flushes.
        test::eventually([&] { return std::chrono::steady_clock::now() - started > 3s; }, 4s);
        const auto ended = std::chrono::steady_clock::now();
        if (display_lost) own_display.reset();  // the X server stops
        else ::kill(app_, SIGHUP);
        int status = 0;
        ASSERT_TRUE(test::eventually([&] { return ::waitpid(app_, &status, WNOHANG) == app_; }, 30s)) << log();
        app_ = -1;
        EXPECT_TRUE(WIFEXITED(status)) << status;
        const std::string text = log();
        EXPECT_NE(text.find("application ending"), std::string::npos) << text;
        EXPECT_NE(text.find(display_lost ? "application ending reason=display connection lost" : "application ending reason=SIGHUP"), std::string::npos) << text;
        const double recorded = std::chrono::duration<double>(ended - started).count();
        for (const auto& take : take_formats()) {
            SCOPED_TRACE(take.file);
            const double seconds = decoded_seconds(folder + "/" + take.file);
            std::printf("%s: %s decodes to %.2f s of %.2f s\n", display_lost ? "display lost" : "SIGHUP", take.file,
                        seconds, recorded);
            // The take runs from shortly before the start's answer to the end: as long as the run, less the moment
            // the recorder takes to open, and no longer than the run plus the time the ending took.
            EXPECT_GT(seconds, recorded - 0.25);
            EXPECT_LT(seconds, recorded + 3.0);
        }
        EXPECT_TRUE(ogg_ends_its_stream(folder + "/take.opus"));
    }
}

// With a session bus, a second launch hands over to the running application, which brings its main window forward
// (here: maps it again after it was unmapped behind the application's back) and gives it the focus. The CTest entry
// runs this under dbus-run-session; without a bus it is skipped.
TEST_F(ShellDisplay, SecondLaunchBringsTheMainWindowForwardOverTheSessionBus) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) { TESSEL_REAL_COMPONENT_MISSING("needs a session bus (dbus-run-session)"); }
    session_bus_ = true;
    start_app();
    ASSERT_TRUE(wait_log("main window shown")) << log();
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); }));
    auto id = visible("main")->id;
    x("xdotool windowunmap --sync " + id);
    ASSERT_FALSE(visible("main"));

    auto second_log = home_ + "/second.log";
    pid_t second = spawn({TESSEL_APP_BINARY}, env(TESSEL_TEST_PAGES), second_log);
    int status = 0;
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(second_log);
    EXPECT_EQ(read_file(second_log).find("already running"), std::string::npos);
    ASSERT_TRUE(wait_log("main window brought forward")) << log();
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); })) << log();
    EXPECT_EQ(visible("main")->id, id);
    EXPECT_TRUE(test::eventually([&] {
        auto focus = x("xdotool getwindowfocus");
        return std::stoul("0" + focus.substr(0, focus.find('\n'))) == std::stoul(id);
    }));
}

// The real front-end (the packed set) in the main window, as a person sees it; the screenshot is kept for review.
TEST_F(ShellDisplay, FrontEndInTheMainWindow) {
    start_app("");  // the front-end packed into the program
    ASSERT_TRUE(wait_log("main window shown")) << log();
    ASSERT_TRUE(wait_log("output devices listed")) << log();  // the page's commands reach the core
    ASSERT_TRUE(test::eventually([&] { return visible("main").has_value(); }));
    auto main = *visible("main");
    // The web view paints a moment after the window is mapped: a drawn page compresses far worse than an empty one.
    EXPECT_TRUE(test::eventually([&] { return screenshot("main-window.png", main.x, main.y, main.width, main.height) > 20000; }, 20s));
    EXPECT_EQ(log().find("command refused"), std::string::npos) << log();
    // The application's icon is the window's.
    EXPECT_EQ(x("xprop -id " + main.id + " _NET_WM_ICON | head -c 40").rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u);
}

}  // namespace
}  // namespace tessel
