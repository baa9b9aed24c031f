// The splash window's size from the primary monitor, its settings, and the splash thread's timing on a loop of
// our own: the main window is shown no earlier than 4.2 s after the splash was built, and at once when that has
// already passed.
#include <gtest/gtest.h>

#include "app/splash_window.h"
#include "core/app_version.h"

namespace tessel {
namespace {

// Each expected size keeps a 3:2 shape in whole pixels, as with 728 by 485. The monitor's pixels
// count after division by its scale: 3840x2160 at 1.5 is 2560x1440 and gets the same 1104x736 as
// 1920x1080 at 1.0, while 1280x720 at 1.5 is only about 853x480, so the splash shrinks to 684x456
// to fit.
TEST(SplashWindow, SizeTable) {
    struct Case {
        int width, height;
        double scale;
        SplashSize expected;
    };
    const Case cases[] = {
        {1920, 1080, 1.0, {1104, 736}}, {1366, 768, 1.0, {792, 528}},  {1024, 768, 1.0, {768, 512}},
        {800, 600, 1.0, {728, 485}},    {1280, 720, 1.5, {684, 456}},  {3840, 2160, 1.5, {1104, 736}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.scale));
        EXPECT_EQ(splash_window_size(shell::MonitorInfo{c.width, c.height, c.scale}), c.expected);
    }
    // With no monitor reported the splash still gets a size, the same one that 1024x768 at scale
    // 1.0 gives.
    EXPECT_EQ(splash_window_size(std::nullopt), (SplashSize{768, 512}));
}

TEST(SplashWindow, Settings) {
    auto spec = splash_window_spec(shell::AppIdentity{}, {1104, 736});
    EXPECT_EQ(spec.settings.label, "splash");
    EXPECT_EQ(spec.settings.page, "splash.html");
    EXPECT_EQ(spec.settings.title, "Qova Tessel");
    EXPECT_FALSE(spec.settings.resizable);
    EXPECT_FALSE(spec.settings.decorations);
    EXPECT_TRUE(spec.settings.transparent);
    EXPECT_TRUE(spec.skip_taskbar);
    EXPECT_TRUE(spec.center);
    EXPECT_EQ(spec.on_load_script,
              "document.getElementById('version').textContent = '" + std::string(APP_VERSION) + "';");
    // The thread test's cases of 4000 ms and 4300 ms lie on either side of this value, so a change
    // here must move them too.
    EXPECT_EQ(SPLASH_MIN_VISIBLE, std::chrono::nanoseconds(4'200'000'000));
}

// A shell that records the window requests, on a loop that runs jobs inline.
class RecordingShell final : public shell::DesktopShell {
public:
    std::vector<std::string> calls;
    void set_router(shell::InvokeRouter*) override {}
    int run(std::function<std::optional<std::string>()>) override { return 0; }
    void quit() override {}
    bool create_window(const shell::WindowSpec&, std::string&) override { return true; }
    void close_window(const std::string& l) override { calls.push_back("close " + l); }
    void show_window(const std::string& l) override { calls.push_back("show " + l); }
    void focus_window(const std::string& l) override { calls.push_back("focus " + l); }
    bool window_exists(const std::string&) const override { return true; }
    bool window_visible(const std::string&) const override { return false; }
    std::optional<shell::MonitorInfo> primary_monitor() const override { return std::nullopt; }
    void deliver(std::string_view, const std::string&) override {}
};

class InlineLoop final : public MainLoop {
public:
    bool on_loop_thread() const override { return true; }
    // The job has finished by the time this returns, so the shell calls it makes are already
    // recorded when splash_thread_main comes back, and the list needs no lock.
    bool run_on_loop(Job job) override {
        job();
        return true;
    }
    std::uint64_t watch_fd(int, std::uint32_t, FdReady) override { return 0; }
    void unwatch_fd(std::uint64_t) override {}
};

TEST(SplashWindow, ThreadWaitsOutTheMinimumThenShowsMain) {
    struct Case {
        std::chrono::milliseconds since_created;
        bool sleeps;
    };
    for (const auto& c : {Case{std::chrono::milliseconds(0), true}, Case{std::chrono::milliseconds(4000), true},
                          Case{std::chrono::milliseconds(4300), false}, Case{std::chrono::seconds(30), false}}) {
        SCOPED_TRACE(c.since_created.count());
        auto shell = std::make_shared<RecordingShell>();
        std::vector<std::chrono::steady_clock::duration> slept;
        // Moving the creation time into the past stands in for elapsed time, so even the 30 s case
        // costs no real wait.
        auto created = std::chrono::steady_clock::now() - c.since_created;
        // The sleep is passed in and only notes the length asked for; the splash thread's function
        // itself runs here, on the test's own thread.
        splash_thread_main(std::make_shared<InlineLoop>(), shell, created, [&](auto d) { slept.push_back(d); });
        EXPECT_EQ(shell->calls, (std::vector<std::string>{"close splash", "show main", "focus main"}));
        // This check is fatal because slept[0] is read below.
        ASSERT_EQ(slept.size(), c.sleeps ? 1u : 0u);
        if (c.sleeps) {
            // What is left of 4.2 s (a little less, as time passed since `created` was taken).
            EXPECT_LE(slept[0] + c.since_created, SPLASH_MIN_VISIBLE);
            // The 500 ms of slack allow for a slow machine: with 0 ms elapsed, the sleep must be
            // above 3700 ms and at most 4200 ms.
            EXPECT_GT(slept[0] + c.since_created, SPLASH_MIN_VISIBLE - std::chrono::milliseconds(500));
        }
    }
}

}  // namespace
}  // namespace tessel
