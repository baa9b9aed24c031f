// The GTK and WebKitGTK desktop shell. See gtk_shell.h.
#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/gtk/batch_reply.h"
#include "platform/gtk/global_shortcuts.h"
#include "platform/gtk/process_memory.h"
#include "platform/gtk/shell_runtime_js.h"
#include "shell/dialog_facility.h"
#include "shell/event_pull.h"
#include "shell/invoke_router.h"
#include "shell/clipboard_facility.h"
#include "shell/opener_facility.h"
#include "shell/process_facility.h"
#include "shell/shell_config.h"
#include "shell/window_facility.h"

namespace tessel::gtk {

namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::shell";
constexpr const char* APP_ICON_PATH = "/qova-app-icon.png";
constexpr const char* HANDLER = "tessel";
constexpr guint EVENTS_GATHER_MS = 2;

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
    std::string scripts = "'self'";
    for (const auto& h : script_hashes) scripts += " " + h;
    return "default-src 'self'; script-src " + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
           "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; "
           "form-action 'none'";
}

// Whether the main window's web view may be driven by WebKitWebDriver: only when TESSEL_AUTOMATION=1 is set, as the
// end-to-end tests do; never otherwise, as a driven view runs whatever script its driver sends.
bool automation_requested() {
    const char* value = std::getenv("TESSEL_AUTOMATION");
    return value && std::string_view(value) == "1";
}

// Whether a GPU render node can be opened. Without one, the web views' accelerated compositing would run on a
// software GL renderer: no faster than painting without it, and it costs the web process about 120 MB.
bool gpu_render_node_available() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, "renderD") &&
            ::access((std::string("/dev/dri/") + name).c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

// Without a render node nothing here draws with GL, yet two things load Mesa's software renderer (swrast with
// LLVM, about 50 MB) into this process: GTK probes GLX visuals when it opens the display, and WebKit opens an EGL
// display when the first web view is made. GDK_GL=disable before the display opens stops the first; an EGL vendor
// list naming no vendor stops the second. The web processes inherit our environment and do need their EGL
// display, so both variables go again once the first view exists, before WebKit starts a web process. A variable
// the user set is left alone.
struct SoftwareGlOff {
    bool gdk_gl = false;
    bool egl_vendors = false;
};
SoftwareGlOff& software_gl_off() {
    static SoftwareGlOff off;
    return off;
}

// Called before GTK opens the display, while this is the only thread.
void keep_software_gl_out(bool gpu) {
    if (gpu) return;
    auto& off = software_gl_off();
    off.gdk_gl = !std::getenv("GDK_GL") && ::setenv("GDK_GL", "disable", 0) == 0;
    off.egl_vendors =
        !std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") && ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0) == 0;
}

// After the first web view is made: WebKit has read the vendor list in this process.
void let_web_processes_have_gl() {
    auto& off = software_gl_off();
    if (off.gdk_gl) ::unsetenv("GDK_GL");
    if (off.egl_vendors) ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    off = {};
}

struct ShellWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool splash = false;
    std::string on_load_script;
    shell::WindowGeometry geometry;  // last known, when not maximized
    bool maximized = false;
};

class GtkShell final : public shell::DesktopShell, public shell::ShellWindows {
public:
    explicit GtkShell(GtkShellOptions options)
        : options_(std::move(options)),
          window_state_(options_.data_folder + "/" + shell::WINDOW_STATE_FILE),
          shortcuts_(make_global_shortcuts()) {
        app_ = gtk_application_new(options_.config->identity.identifier.c_str(),
                                   std::getenv("DBUS_SESSION_BUS_ADDRESS") ? G_APPLICATION_DEFAULT_FLAGS
                                                                           : G_APPLICATION_NON_UNIQUE);
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
        setup_web_context();
        register_facilities();
        shortcuts_->set_emitter(
            [this](const std::string& event, const std::string& payload) { deliver(event, payload); });
    }

    ~GtkShell() override {
        ending_ = true;  // the windows go with the shell: no reason to tell
        auto windows = std::move(windows_);  // destroying a window erases it from windows_ (on_destroy)
        windows_.clear();
        for (auto& [label, w] : windows)
            if (w.window) gtk_widget_destroy(w.window);
        if (events_turn_) g_source_remove(events_turn_);
        g_object_unref(web_context_);
        g_object_unref(app_);
    }

    void set_router(shell::InvokeRouter* router) override { router_ = router; }

    int run(std::function<std::optional<std::string>()> ready) override {
        ready_ = std::move(ready);
        // SIGTERM, SIGINT and SIGHUP (the session ends: log-out, a closed terminal) end the application as closing
        // the main window does: state and stores are saved, the running pipeline's recordings are finished.
        g_unix_signal_add(SIGTERM, on_stop_signal<SIGTERM>, this);
        g_unix_signal_add(SIGINT, on_stop_signal<SIGINT>, this);
        g_unix_signal_add(SIGHUP, on_stop_signal<SIGHUP>, this);
        int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        shutdown();
        return fatal_ ? 101 : status;
    }

    void quit() override { g_application_quit(G_APPLICATION(app_)); }

    bool create_window(const shell::WindowSpec& spec, std::string& error) override;

    void close_window(const std::string& label) override {
        if (auto* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
    }
    void show_window(const std::string& label) override {
        if (auto* w = find(label)) gtk_widget_show_all(w->window);
    }
    void focus_window(const std::string& label) override {
        if (auto* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
    }
    bool window_exists(const std::string& label) const override { return windows_.count(label) > 0; }
    bool window_visible(const std::string& label) const override {
        auto it = windows_.find(label);
        return it != windows_.end() && gtk_widget_get_visible(it->second.window);
    }

    std::optional<shell::WindowFacts> window_facts(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        GtkWindow* window = GTK_WINDOW(it->second.window);
        shell::WindowFacts facts;
        const char* title = gtk_window_get_title(window);
        facts.title = title ? title : "";
        facts.visible = gtk_widget_get_visible(it->second.window);
        facts.maximized = gtk_window_is_maximized(window);
        gtk_window_get_size(window, &facts.width, &facts.height);
        gtk_window_get_position(window, &facts.x, &facts.y);
        return facts;
    }
    void minimize_window(const std::string& label) override {
        if (auto* w = find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
    }
    void toggle_maximize_window(const std::string& label) override {
        auto* w = find(label);
        if (!w) return;
        GtkWindow* window = GTK_WINDOW(w->window);
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    }
    void start_dragging_window(const std::string& label) override {
        auto* w = find(label);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!w || !pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
    }

    bool run_message_dialog(const std::string& parent, const shell::MessageDialogRequest& request) override;
    std::vector<std::string> run_file_dialog(const std::string& parent,
                                             const shell::FileDialogRequest& request) override;

    Expected<void, std::string> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return Unexpected("failed to open " + uri + ": " + text);
        }
        return {};
    }
    Expected<void, std::string> open_folder(const std::string& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        std::string folder = uri;
        g_free(uri);
        g_object_unref(file);
        return open_uri(folder);
    }

    void write_clipboard_text(const std::string& text) override {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    }

    void save_before_exit() override { shutdown(); }

    std::optional<shell::MonitorInfo> primary_monitor() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);  // logical pixels
        int scale = gdk_monitor_get_scale_factor(monitor);
        return shell::MonitorInfo{area.width * scale, area.height * scale, double(scale)};
    }

    // Events go to the main window's page, serialised once by the fan-out; any thread. Those that come within
    // EVENTS_GATHER_MS of the first go together, as one batch, the answer to the page's held request for it (see
    // shell/event_pull.h); a batch that comes while the page has not asked waits for its request. A meter pass's
    // events come within a fraction of a millisecond, but the batch writes each scope's window as its samples'
    // bytes as it comes, between the pass's other events: a turn right after the first event answered half a pass,
    // two batches a pass (58 a second in the editor with every panel shown, instead of 30).
    void deliver(std::string_view event, const std::string& payload_json) override {
        if (events_.add(event, payload_json)) gather_events();
    }
    // A scope's window goes to the batch as its samples' bytes without its text being written (see
    // shell/event_batch.h): the same batch as its text would make.
    bool deliver_samples(std::string_view event, const SamplesPayload& payload) override {
        if (events_.add_samples(event, payload)) gather_events();
        return true;
    }

private:
    // The first event since the last answer: the turn that answers the page's request, EVENTS_GATHER_MS later.
    // (A later event finds the turn already scheduled, or the page takes it.)
    void gather_events() {
        options_.main_loop->run_on_loop([this] {
            if (!events_turn_) events_turn_ = g_timeout_add(EVENTS_GATHER_MS, on_events_gathered, this);
        });
    }

    static gboolean on_events_gathered(gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        shell->events_turn_ = 0;
        shell->events_.turn();
        return G_SOURCE_REMOVE;
    }

    template <int Signal>
    static gboolean on_stop_signal(gpointer self) {
        static_cast<GtkShell*>(self)->end(Signal == SIGTERM ? "SIGTERM" : Signal == SIGINT ? "SIGINT" : "SIGHUP");
        return G_SOURCE_CONTINUE;
    }

    // Ends the application, saying why once (the first reason is the one that ended it).
    void end(std::string_view reason) {
        if (!ending_) {
            ending_ = true;
            log::info(TARGET, "application ending", {log::display("reason", reason)});
        }
        quit();
    }

    static void on_activate(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }

    void activate() {
        if (activated_) {  // a second launch: bring the running window forward
            if (auto* w = find("main"); w && gtk_widget_get_visible(w->window)) {
                gtk_window_present(GTK_WINDOW(w->window));
                log::info(TARGET, "main window brought forward");
            }
            return;
        }
        activated_ = true;
        g_application_hold(G_APPLICATION(app_));
        set_default_window_icon();
        for (const auto& settings : options_.config->windows) {
            std::string error;
            shell::WindowSpec spec;
            spec.settings = settings;
            if (!create_window(spec, error)) return fail("error encountered while creating window: " + error);
        }
        if (ready_) {
            if (auto error = ready_()) fail(*error);
        }
    }

    // Every window shows the application's icon, the front-end's own "/qova-app-icon.png".
    void set_default_window_icon() {
        if (!options_.config->assets) return;
        const auto icon = options_.config->assets->serve(APP_ICON_PATH);
        if (!icon || icon->key != APP_ICON_PATH) return;  // a missing file is answered with the index page
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()),
                                                  icon->body.size(), nullptr);
        if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
        } else {
            log::warn(TARGET, "window icon not readable", {log::display("path", APP_ICON_PATH)});
        }
        g_object_unref(loader);
    }

    void fail(const std::string& message) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", message.c_str());
        fatal_ = true;
        ending_ = true;
        quit();
    }

    ShellWindow* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }

    void setup_web_context() {
        std::string data = options_.data_folder + "/webview";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
        web_context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        accelerated_ = gpu_render_node_available();
        log::info(TARGET, "web view compositing", {log::field("accelerated", accelerated_)});
        webkit_web_context_register_uri_scheme(web_context_, APP_SCHEME, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
        automation_ = automation_requested();
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
            log::warn(TARGET, "web view automation allowed (TESSEL_AUTOMATION=1)");
        }
    }

    // A driver's session drives the main window's page: the view it asks for is that one (made driveable when the
    // window was created), whether it asks for a tab or a window.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        log::info(TARGET, "automation session started", {log::field("id", webkit_automation_session_get_id(session))});
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    }
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
        auto* w = static_cast<GtkShell*>(self)->find("main");
        return w ? w->view : nullptr;
    }
    // The driver closing its window is the user closing the main window: the application ends and saves its state.
    static void on_automation_close(WebKitWebView* view, gpointer) {
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<assets::ServedAsset> asset;
        if (is_app_uri(uri) && options_.config->assets) asset = options_.config->assets->serve(path ? path : "");
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->body.size()));
        const std::string mime(asset->mime_type);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The response takes its type from these headers once they are set, so they carry it too: without it the
        // page's fetches saw no type, and the media player, which does not sniff, refused every clip.
        soup_message_headers_replace(headers, "Content-Type", mime.c_str());
        if (mime.rfind("text/html", 0) == 0) {
            auto hashes = options_.config->assets->script_hashes(asset->key, asset->body);
            soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy(hashes).c_str());
        }
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- events ----------------------------------------------------------------------------------------------------

    // The main window's page's request for the next batch: its reply and the message's context, held until it is
    // answered or dropped (then the web view answers the page with no value).
    class PageBatchReply final : public shell::BatchReply {
    public:
        PageBatchReply(WebKitScriptMessageReply* reply, JSCContext* js)
            : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
        ~PageBatchReply() override {
            webkit_script_message_reply_unref(reply_);
            g_object_unref(js_);
        }
        PageBatchReply(const PageBatchReply&) = delete;
        PageBatchReply& operator=(const PageBatchReply&) = delete;

        // The runtime's batch as an object of its two texts, made in the message's context. The reply copies it
        // into the page's message; ours go when the call returns.
        void answer(shell::TakenBatch batch) override {
            if (batch.dropped > 0)
                log::warn(TARGET, "events dropped: the page did not ask for them",
                          {log::field("count", batch.dropped)});
            if (!g_utf8_validate(batch.events.c_str(), gssize(batch.events.size()), nullptr)) {
                // JSON text from the fan-out is UTF-8; a batch that is not cannot be a string. The page gets an
                // empty one and asks again.
                log::warn(TARGET, "events dropped: not UTF-8", {log::field("bytes", batch.events.size())});
                batch.events = "[]";
                batch.samples.clear();
            }
            JSCValue* value = batch_reply_value(js_, batch);
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        }

    private:
        WebKitScriptMessageReply* reply_;
        JSCContext* js_;
    };

    // Only the main window's page hears events: another window's request is dropped at once (its runtime stops
    // asking).
    void ask_for_events(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
        if (label != "main") return;
        events_.ask(std::make_unique<PageBatchReply>(reply, jsc_value_get_context(value)));
    }

    // Another document in the main window's view, or its web process gone: the held request was the old page's.
    static void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->events_.drop();
    }
    static void on_main_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        static_cast<GtkShell*>(self)->events_.drop();
    }

    // --- invoke bridge -------------------------------------------------------------------------------------------

    struct MessageSource {
        GtkShell* shell;
        std::string label;
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* source = static_cast<MessageSource*>(data);
        source->shell->handle_message(source->label, value, reply);
        return TRUE;
    }

    void handle_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
        char* posted = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        if (posted && posted == shell::NEXT_BATCH_MESSAGE) {
            g_free(posted);
            ask_for_events(label, value, reply);
            return;
        }
        auto message = nlohmann::json::parse(posted ? posted : "", nullptr, false);
        g_free(posted);
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        auto loop = options_.main_loop;
        commands::Responder responder([loop, reply, js](commands::CommandReply answer) {
            nlohmann::json envelope;
            if (answer.ok) {
                envelope = {{"ok", true}, {"value", nlohmann::json::parse(answer.json, nullptr, false)}};
            } else {
                envelope = {{"ok", false}, {"error", answer.error_text()}};
                if (!answer.facts_json.empty()) envelope["facts"] = nlohmann::json::parse(answer.facts_json, nullptr, false);
            }
            std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            auto finish = [reply, js, text] {
                JSCValue* result = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            };
            if (!loop->run_on_loop(finish)) {
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            }
        });
        auto* w = find(label);
        const char* uri = (w && w->view) ? webkit_web_view_get_uri(w->view) : nullptr;
        shell::CallSource source{label, uri && is_app_uri(uri)};
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
            responder.answer(commands::CommandReply::failure("invalid invoke message"));
            return;
        }
        auto command = message["command"].get<std::string>();
        auto args = message.value("args", nlohmann::json::object());
        if (!router_) {
            responder.answer(commands::CommandReply::failure(commands::command_not_found_text(command)));
            return;
        }
        router_->invoke(command, std::move(args), source, responder);
        if (!responder.answered() && source.window != "main")
            log::warn(TARGET, "invoke pending", {log::field("command", command)});
    }

    // --- navigation ----------------------------------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || uri == "about:blank"))
            return FALSE;  // the application's own pages load as usual
        webkit_policy_decision_ignore(decision);
        auto* shell = static_cast<GtkShell*>(self);
        shell::follow_link(shell->options_.config->authority, *shell, uri,
                           webkit_navigation_action_is_user_gesture(action));
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* w = static_cast<ShellWindow*>(data);
        log::info(TARGET, "page loaded", {log::field("window", w->label)});
        if (w->on_load_script.empty()) return;
        webkit_web_view_evaluate_javascript(view, w->on_load_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    // --- window geometry -----------------------------------------------------------------------------------------

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        auto* w = static_cast<ShellWindow*>(data);
        if (!w->maximized && gtk_widget_get_visible(widget)) {
            gtk_window_get_position(GTK_WINDOW(widget), &w->geometry.x, &w->geometry.y);
            gtk_window_get_size(GTK_WINDOW(widget), &w->geometry.width, &w->geometry.height);
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<ShellWindow*>(data)->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        return FALSE;
    }

    // The undecorated splash is one drag region: a primary press anywhere on its page moves the window.
    static gboolean on_splash_press(GtkWidget* view, GdkEventButton* event, gpointer) {
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
        GtkWidget* window = gtk_widget_get_toplevel(view);
        gtk_window_begin_move_drag(GTK_WINDOW(window), int(event->button), int(event->x_root), int(event->y_root),
                                   event->time);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShell*>(self)->remember_geometry();
        return FALSE;
    }

    static void on_destroy(GtkWidget* widget, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        for (auto it = shell->windows_.begin(); it != shell->windows_.end(); ++it) {
            if (it->second.window != widget) continue;
            bool main = it->first == "main";
            bool splash = it->second.splash;
            shell->windows_.erase(it);
            if (main) shell->events_.drop();  // its page's request goes with it
            if (main) shell->end("main window closed");  // closing the main window ends the application
            // The start is over once the splash has gone: what it freed goes back once its view is torn down.
            if (splash) g_idle_add(on_start_over, nullptr);
            return;
        }
    }

    static gboolean on_start_over(gpointer) {
        return_freed_memory();
        return G_SOURCE_REMOVE;
    }

    void remember_geometry() {
        for (auto& [label, w] : windows_) {
            if (w.splash || w.geometry.width <= 0) continue;
            auto g = w.geometry;
            g.maximized = w.maximized;
            window_state_.remember(label, g);
        }
    }

    void shutdown() {
        if (shut_down_) return;
        shut_down_ = true;
        remember_geometry();
        if (!window_state_.write()) log::warn(TARGET, "window state not saved");
        if (options_.store) options_.store->save_all();
    }

    void register_facilities();

    GtkShellOptions options_;
    shell::WindowStateFile window_state_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    shell::InvokeRouter* router_ = nullptr;
    std::function<std::optional<std::string>()> ready_;
    std::map<std::string, ShellWindow> windows_;
    std::vector<std::unique_ptr<MessageSource>> sources_;
    shell::EventPull events_;  // to the main window's page
    guint events_turn_ = 0;    // the turn that answers its request, once events have gathered
    bool automation_ = false;  // TESSEL_AUTOMATION=1: the main window's view may be driven (test runs only)
    bool accelerated_ = true;  // accelerated compositing in the web views (only with a GPU render node)
    bool activated_ = false;
    bool fatal_ = false;
    bool ending_ = false;  // the reason the application ends was logged
    bool shut_down_ = false;
};

bool GtkShell::create_window(const shell::WindowSpec& spec, std::string& error) {
    const auto& s = spec.settings;
    if (windows_.count(s.label)) {
        error = "a window labelled " + s.label + " already exists";
        return false;
    }
    ShellWindow& w = windows_[s.label];
    w.label = s.label;
    w.splash = spec.splash;
    w.on_load_script = spec.on_load_script;
    GtkWidget* window = gtk_application_window_new(app_);
    w.window = window;
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), s.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), int(s.width), int(s.height));
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), s.closable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    if (spec.splash) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!s.resizable) gtk_widget_set_size_request(window, int(s.width), int(s.height));
    if (s.transparent) {
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
        if (visual) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (!spec.splash) {
        if (auto saved = window_state_.restore(s.label)) {
            gtk_window_move(GTK_WINDOW(window), saved->x, saved->y);
            gtk_window_resize(GTK_WINDOW(window), saved->width, saved->height);
            w.geometry = *saved;
            w.geometry.maximized = false;
            if (saved->maximized) gtk_window_maximize(GTK_WINDOW(window));
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* runtime = webkit_user_script_new(SHELL_RUNTIME_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, runtime);
    webkit_user_script_unref(runtime);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
    sources_.push_back(std::make_unique<MessageSource>(MessageSource{this, s.label}));
    g_signal_connect(content, "script-message-with-reply-received::tessel", G_CALLBACK(on_message),
                     sources_.back().get());
    const bool driven = automation_ && s.label == "main";
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content, "is-controlled-by-automation", gboolean(driven), nullptr));
    g_object_unref(content);
    let_web_processes_have_gl();
    w.view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("TESSEL_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!accelerated_)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (s.transparent) {
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    if (s.label == "main") {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_main_web_process_terminated), this);
    }
    if (spec.splash) g_signal_connect(view, "button-press-event", G_CALLBACK(on_splash_press), nullptr);
    if (driven) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The front-end's page is its root: its router reads the path, so "index.html" is addressed as "/".
    std::string url = std::string(APP_ORIGIN) + "/" + (s.page == "index.html" ? "" : s.page);
    if (s.label == "main")
        if (auto start = shell::start_path(std::getenv("TESSEL_START_PATH"))) url = std::string(APP_ORIGIN) + *start;
    webkit_web_view_load_uri(view, url.c_str());
    if (s.visible) {
        gtk_widget_show_all(window);
        if (s.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
        gtk_widget_realize(window);
    }
    log::info(TARGET, "window created", {log::field("label", s.label), log::field("visible", s.visible)});
    return true;
}

bool GtkShell::run_message_dialog(const std::string& parent, const shell::MessageDialogRequest& request) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(find(parent)->window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", request.text.c_str());
    if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
}

std::vector<std::string> GtkShell::run_file_dialog(const std::string& parent, const shell::FileDialogRequest& request) {
    using Mode = shell::FileDialogMode;
    auto action = request.mode == Mode::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                  : request.mode == Mode::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                    GTK_WINDOW(find(parent)->window), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, request.multiple);
    if (request.mode == Mode::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!request.current_name.empty()) gtk_file_chooser_set_current_name(fc, request.current_name.c_str());
    for (const auto& filter : request.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
        gtk_file_chooser_add_filter(fc, f);
    }
    std::vector<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* it = files; it; it = it->next) {
            chosen.push_back(utf8_lossy(static_cast<const char*>(it->data)));  // file names are bytes
            g_free(it->data);
        }
        g_slist_free(files);
    }
    g_object_unref(chooser);
    return chosen;
}

// The facilities that need the window system: their logic lives in the shell, over this shell's windows.
void GtkShell::register_facilities() {
    auto& registry = *options_.facilities;
    shell::register_window_facility(registry, *this);
    shell::register_opener_facility(registry, options_.config->authority, *this);
    shell::register_clipboard_facility(registry, *this);
    shell::register_dialog_facility(registry, *this);
    shell::register_process_facility(registry, *this);
    shortcuts_->register_commands(registry, options_.main_loop);
}

}  // namespace

bool is_app_uri(const std::string& uri) {
    const std::string origin = std::string(APP_ORIGIN) + "/";
    return uri.rfind(origin, 0) == 0;
}

bool open_display(int& argc, char**& argv, std::string& error) {
    gdk_set_allowed_backends("x11,wayland");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        error = "Qova Tessel needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set";
        return false;
    }
    keep_software_gl_out(gpu_render_node_available());
    if (!gtk_init_check(&argc, &argv)) {
        error = "Qova Tessel cannot open the display named by DISPLAY or WAYLAND_DISPLAY";
        return false;
    }
    return true;
}

bool activate_running_instance(const std::string& identifier) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
    GApplication* probe = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    bool remote = g_application_register(probe, nullptr, nullptr) && g_application_get_is_remote(probe);
    if (remote) {
        g_application_activate(probe);
        if (auto* bus = g_application_get_dbus_connection(probe)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(probe);
    return remote;
}

}  // namespace tessel::gtk

namespace tessel {

std::shared_ptr<shell::DesktopShell> make_gtk_shell(GtkShellOptions options) {
    return std::make_shared<gtk::GtkShell>(std::move(options));
}

}  // namespace tessel
