// Plug-in editor windows as a person sees them, on a private X server: GTK windows on a GTK loop thread, the
// test VST3 and CLAP plug-ins embedding their coloured editors (checked in a screenshot of the window), sizes
// with the frame, resizes asked for by the plug-ins, every way of closing announced as "plugin://editor-closed",
// a VST3 unload or a dropped node closing the window, and the no-plug-in error.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands/command_harness.h"
#include "core/log.h"
#include "platform/glib/glib_main_loop.h"
#include "platform/x11/gtk_editor_window_shell.h"
#include "plugins/editor_windows.h"
#include "plugins/plugin_registry.h"
#include "support/eventually.h"
#include "test_fx_library.h"
#include "test_vst3_library.h"
#include "x11_window_probe.h"

namespace tessel {
namespace {

using test::eventually;
using test::tvst_value;

// GTK on a thread of its own that owns the default main context, as the shell's main thread does.
class GtkLoopThread {
public:
    // Blocks until the thread has set loop_ and main_loop_, so the accessors and the destructor
    // can read them without a lock. The wait is also needed because the thread holds the local
    // promise by reference.
    GtkLoopThread() {
        ::setenv("GDK_BACKEND", "x11", 1);
        std::promise<void> running;
        auto started = running.get_future();
        thread_ = std::thread([this, &running] {
            GMainContext* context = g_main_context_default();
            // The thread takes ownership of the default context before GTK starts, so that GTK's
            // events are dispatched here and not on the test's thread.
            g_main_context_acquire(context);
            gtk_init(nullptr, nullptr);
            loop_ = std::make_shared<GlibMainLoop>(context);
            main_loop_ = g_main_loop_new(context, FALSE);
            running.set_value();
            g_main_loop_run(main_loop_);
            g_main_context_release(context);
        });
        started.wait();
    }
    // Quitting only marks the loop as finished; the wake-up makes a sleeping poll return and
    // notice it. The thread is joined before the loop objects are ended and released, because it
    // uses them until it returns.
    ~GtkLoopThread() {
        g_main_loop_quit(main_loop_);
        g_main_context_wakeup(g_main_context_default());
        thread_.join();
        loop_->end();
        g_main_loop_unref(main_loop_);
    }
    std::shared_ptr<GlibMainLoop> loop() const { return loop_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::shared_ptr<GlibMainLoop> loop_;
    GMainLoop* main_loop_ = nullptr;
};

class EditorWindowTest : public ::testing::Test {
protected:
    // The service and the registry hold raw pointers to each other. The service is made first so
    // that the config can name it, and it learns of the registry once that exists. The main loop
    // is attached last, before a test loads any plug-in.
    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
        service = std::make_unique<PluginEditorWindowService>(shell, [this](const std::string& node_id) {
            // The lock pairs with closed_events(): the test's thread polls the list while an
            // announcement may be adding to it from another thread.
            std::lock_guard lock(mutex);
            closed.push_back(node_id);
        });
        PluginHostingConfig config;
        config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CLAP_PATH") return test::test_fx_folder();
            return std::nullopt;
        };
        config.clap_environment.system_folders = {};
        // With no variables and one system folder, the VST3 search is confined to the test
        // bundle's folder, whatever is installed on the machine.
        config.vst3_environment.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        config.vst3_environment.system_folders = {test::test_vst3_folder()};
        config.editor_windows = service.get();
        registry = std::make_unique<PluginRegistry>(config);
        service->attach_registry(registry.get());
        registry->attach_main_loop(gtk.loop());
    }
    // Nodes go before the registry that made them, while the GTK loop is still running and can do
    // the work their release leaves to it.
    void TearDown() override {
        nodes.clear();
        registry.reset();
    }

    // Loads a plug-in and keeps its node in the map. A node already stored under the same id is
    // destroyed by the assignment, after the new one has been loaded. A failed assertion here
    // leaves this helper but not the calling test, which would go on without the node.
    void create(PluginFormat format, const std::string& node_id, const std::string& path, const std::string& id) {
        PluginCreateRequest r;
        r.node_id = node_id;
        r.path = path;
        r.plugin_id = id;
        r.param_ring = registry->new_param_ring();
        r.record_format = true;
        auto made = registry->load_plugin_instance(format, r);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PluginNode>>(made)) << std::get<std::string>(made);
        nodes[node_id] = std::move(std::get<std::unique_ptr<PluginNode>>(made));
    }

    std::vector<std::string> closed_events() {
        std::lock_guard lock(mutex);
        return closed;
    }
    // Counts the announcements since the start of the test and wants exactly the given number, so
    // a second closing of the same node's window has to be awaited with times = 2.
    bool closed_event_for(const std::string& node_id, std::size_t times = 1) {
        return eventually([&] {
            const auto c = closed_events();
            return std::size_t(std::count(c.begin(), c.end(), node_id)) == times;
        });
    }
    // Returns 0 when the node has no window, which tests check before using the id in a
    // screenshot.
    unsigned long xid_of(const std::string& node_id) {
        const auto w = service->find_editor_window(node_id);
        return w ? w->native_handle().value().x11 : 0;
    }
    // A window that does not exist yet, or has no size yet, counts as not there yet and is polled
    // again, because sizes settle on the loop thread after the call that asked for them.
    bool inner_size_becomes(const std::string& node_id, std::uint32_t width, std::uint32_t height) {
        return eventually([&] {
            const auto w = service->find_editor_window(node_id);
            const auto size = w ? w->inner_size() : std::nullopt;
            return size && size->width == width && size->height == height;
        });
    }
    std::string inner_size_text(const std::string& node_id) {
        const auto w = service->find_editor_window(node_id);
        const auto size = w ? w->inner_size() : std::nullopt;
        return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : "none";
    }

    // Declared first, so the GTK thread runs before the shell, service and registry are made and
    // ends after they are destroyed.
    GtkLoopThread gtk;
    GtkEditorWindowShell shell;
    std::unique_ptr<PluginEditorWindowService> service;
    std::unique_ptr<PluginRegistry> registry;
    std::map<std::string, std::unique_ptr<PluginNode>> nodes;
    std::mutex mutex;
    std::vector<std::string> closed;
};

// Bare Xvfb has no window manager, so frames measure 0 and the vertical frame counts as 32.
TEST_F(EditorWindowTest, Vst3EditorIsEmbeddedDrawnResizedAndClosedByTheUser) {
    // The inner height of 332 expected after opening is the view's 300 plus the 32 counted for the
    // frame; the width of 400 gets nothing added.
    create(PluginFormat::Vst3, "v", test::test_vst3_bundle(), test::VST3_FX);
    const auto attached = tvst_value(&tvst_probe::views_attached);
    ASSERT_TRUE(service->open_plugin_editor_window("v", "Test Fx")) << "open failed";
    EXPECT_EQ(tvst_value(&tvst_probe::views_attached), attached + 1);
    const unsigned long xid = xid_of("v");
    ASSERT_NE(xid, 0u);
    // The view must have been given this very window as its parent. Neither this nor the attach
    // count is polled, so embedding has to be complete when the open call returns.
    EXPECT_EQ(tvst_value(&tvst_probe::view_parent), xid);
    EXPECT_EQ(tvst_value(&tvst_probe::frame_had_run_loop), 1);
    ASSERT_TRUE(inner_size_becomes("v", 400, 332)) << inner_size_text("v");
    ASSERT_TRUE(eventually([&] { return pixel_at(xid, 200, 150, "vst3-editor") == 0x20C060; }))
        << std::hex << pixel_at(xid, 200, 150, "vst3-editor");
    // The view's timer runs on the loop; its resize through the frame sets the inner size, no frame added.
    const auto timers = tvst_value(&tvst_probe::view_timer_calls);
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::view_timer_calls) > timers; }));
    // The view asks for 500 by 350 and the window gets exactly that, unlike at opening, where 32
    // was added to the height.
    test::tvst_request_resize(500, 350);
    ASSERT_TRUE(inner_size_becomes("v", 500, 350)) << inner_size_text("v");
    EXPECT_EQ(tvst_value(&tvst_probe::view_width), 500);
    // The point (480, 340) lies outside the earlier 400 by 332 area, so it can show the editor's
    // colour only if the view itself has grown with the window.
    EXPECT_TRUE(eventually([&] { return pixel_at(xid, 480, 340, "vst3-editor-resized") == 0x20C060; }));

    // A second open only focuses the window.
    ASSERT_TRUE(service->open_plugin_editor_window("v", "Test Fx"));
    EXPECT_EQ(tvst_value(&tvst_probe::views_attached), attached + 1);

    // The count is compared without polling once the event has arrived, so the view has to be
    // removed, and removed once, before the closing is announced.
    const auto removed = tvst_value(&tvst_probe::views_removed);
    user_closes(xid);
    ASSERT_TRUE(closed_event_for("v"));
    EXPECT_EQ(tvst_value(&tvst_probe::views_removed), removed + 1);
    EXPECT_EQ(service->find_editor_window("v"), nullptr);
}

TEST_F(EditorWindowTest, ClapEditorIsEmbeddedDrawnAndResizedOnRequest) {
    // Read before the plug-in is created, since its main-thread call may come at any time after
    // that and would be missed by a later reading.
    const auto main_thread_calls = test::probe_value(&test_fx_probe::main_thread_calls);
    create(PluginFormat::Clap, "c", test::test_fx_path(), "tessel.test.gain");
    ASSERT_TRUE(service->open_plugin_editor_window("c", ""));
    const unsigned long xid = xid_of("c");
    ASSERT_NE(xid, 0u);
    // The test plug-in's size is too small for the registry's rule, so its GUI is set to 800 by 600.
    ASSERT_TRUE(eventually([&] { return pixel_at(xid, 300, 250, "clap-editor") == 0xC04020; }))
        << std::hex << pixel_at(xid, 300, 250, "clap-editor");
    // A resize the plug-in asks for: the request plus the frame. The plug-in's own main-thread call (which asks for
    // 640 by 480) comes first: run after it, it left the window at 640 by 512.
    ASSERT_TRUE(eventually([&] { return test::probe_value(&test_fx_probe::main_thread_calls) > main_thread_calls; }));
    // The accepted request gives 500 + 32 = 532 in height. The second one, only 50 wide, is
    // refused and must leave the size of the first in place.
    EXPECT_TRUE(service->request_resize("c", 700, 500));
    EXPECT_FALSE(service->request_resize("c", 50, 600));
    ASSERT_TRUE(inner_size_becomes("c", 700, 532)) << inner_size_text("c");

    // Closing from the program announces the same event as closing by the user, and the plug-in's
    // GUI must already be destroyed when it arrives.
    const auto destroys = test::probe_value(&test_fx_probe::gui_destroys);
    service->close_plugin_editor_window("c");
    ASSERT_TRUE(closed_event_for("c"));
    EXPECT_EQ(test::probe_value(&test_fx_probe::gui_destroys), destroys + 1);
    EXPECT_EQ(service->open_windows(), 0u);
}

// The open call fails, yet a closing is announced: the window is built before the plug-in is
// looked up and is then taken down again. Whoever listens for the event must expect it after a
// failed open too.
TEST_F(EditorWindowTest, OpeningWithoutAPluginBuildsThenClosesTheWindow) {
    const auto opened = service->open_plugin_editor_window("none", "Nothing");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "none: no plugin is running on this node");
    EXPECT_TRUE(closed_event_for("none"));
    EXPECT_EQ(service->open_windows(), 0u);
}

TEST_F(EditorWindowTest, UnloadingAVst3NodeClosesItsEditorSoTheNextOpenEmbedsAgain) {
    create(PluginFormat::Vst3, "u", test::test_vst3_bundle(), test::VST3_FX);
    ASSERT_TRUE(service->open_plugin_editor_window("u", "Test Fx"));
    const auto removed = tvst_value(&tvst_probe::views_removed);
    // The node object is still in the map here, so it is the unload and not the node's destruction
    // that closes the window.
    registry->unload_plugin_instance("u");
    ASSERT_TRUE(closed_event_for("u"));
    EXPECT_EQ(tvst_value(&tvst_probe::views_removed), removed + 1);
    EXPECT_EQ(service->find_editor_window("u"), nullptr);

    nodes.erase("u");
    create(PluginFormat::Vst3, "u", test::test_vst3_bundle(), test::VST3_FX);
    const auto attached = tvst_value(&tvst_probe::views_attached);
    // The open is retried until it succeeds. The count taken just before must rise by one in
    // total, so an attempt that fails may not attach a view.
    ASSERT_TRUE(eventually([&] { return service->open_plugin_editor_window("u", "Test Fx").has_value(); }));
    EXPECT_EQ(tvst_value(&tvst_probe::views_attached), attached + 1);
    const unsigned long xid = xid_of("u");
    EXPECT_TRUE(eventually([&] { return pixel_at(xid, 200, 150, "vst3-editor-recreated") == 0x20C060; }));
}

TEST_F(EditorWindowTest, AVst3NodeCreatedAgainLosesTheOldEditorWindow) {
    create(PluginFormat::Vst3, "r", test::test_vst3_bundle(), test::VST3_FX);
    ASSERT_TRUE(service->open_plugin_editor_window("r", "Test Fx"));
    // Moving the first node out keeps it alive while the second is created under the same id.
    // Otherwise the assignment in create() would destroy it, and the window might close for that
    // reason instead.
    auto first = std::move(nodes["r"]);
    create(PluginFormat::Vst3, "r", test::test_vst3_bundle(), test::VST3_FX);
    ASSERT_TRUE(closed_event_for("r"));
    EXPECT_EQ(service->find_editor_window("r"), nullptr);
}

TEST_F(EditorWindowTest, ADroppedNodeLosesItsEditorWindowAtTheNextTick) {
    create(PluginFormat::Vst3, "d", test::test_vst3_bundle(), test::VST3_FX);
    ASSERT_TRUE(service->open_plugin_editor_window("d", "Test Fx"));
    const auto freed = tvst_value(&tvst_probe::components_freed);
    // Only the node is destroyed, without an unload call. The window's closing and the release of
    // the component follow later, so both are polled, and the release must take place on the GTK
    // thread.
    nodes.erase("d");
    ASSERT_TRUE(closed_event_for("d"));
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) == freed + 1; }));
    EXPECT_EQ(tvst_value(&tvst_probe::free_thread), test::thread_probe_id(gtk.thread_id()));
    EXPECT_EQ(service->open_windows(), 0u);
}

// Successful commands answer with JSON null, while the service's error text reaches the caller
// unchanged. Closing a node that has no window counts as success, so a caller need not know
// whether one is open.
TEST_F(EditorWindowTest, TheEditorCommandsOpenAndCloseThroughTheWindows) {
    create(PluginFormat::Vst3, "cmd", test::test_vst3_bundle(), test::VST3_FX);
    test::CommandHarness harness;
    harness.env.plugin_editors = service.get();
    EXPECT_EQ(harness.ok("open_plugin_editor", nlohmann::json{{"nodeId", "cmd"}, {"title", "Test Fx"}}), nullptr);
    ASSERT_NE(service->find_editor_window("cmd"), nullptr);
    EXPECT_EQ(harness.ok("close_plugin_editor", nlohmann::json{{"nodeId", "cmd"}}), nullptr);
    EXPECT_TRUE(closed_event_for("cmd"));
    EXPECT_EQ(harness.err("open_plugin_editor", nlohmann::json{{"nodeId", "ghost"}, {"title", ""}}),
              "ghost: no plugin is running on this node");
    EXPECT_EQ(harness.ok("close_plugin_editor", nlohmann::json{{"nodeId", "ghost"}}), nullptr);

    // This harness has no editor service set, which makes the command itself report that it is
    // unavailable. The node id plays no part in that answer.
    test::CommandHarness without_windows;
    EXPECT_EQ(without_windows.err("close_plugin_editor", nlohmann::json{{"nodeId", "cmd"}}),
              "close_plugin_editor is not available in this build");
}

}  // namespace
}  // namespace tessel
