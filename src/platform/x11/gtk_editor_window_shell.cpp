// GTK editor windows. Every GTK call runs on the thread that owns the default main context; reads from other
// threads hop there and wait briefly, requests are queued.
#include "platform/x11/gtk_editor_window_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>

namespace tessel {
namespace {

// Runs `fn` on the GTK thread and answers its result; inline there, else queued and waited for (at most 5 s).
template <typename T, typename F>
std::optional<T> on_gtk_thread(F fn) {
    // The owning thread must not queue and wait: it would block the very loop that has to run the
    // queued call, and time out after 5 s with no result.
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    struct Call {
        explicit Call(F f) : fn(std::move(f)) {}
        F fn;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
        bool finished = false;
    };
    // Two owners share the call: this waiter and the idle source, through `held`. If the wait
    // times out, the source can still run later and write into live memory; whichever lets go last
    // frees it.
    auto call = std::make_shared<Call>(std::move(fn));
    auto* held = new std::shared_ptr<Call>(call);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& c = **static_cast<std::shared_ptr<Call>*>(p);
            // The function runs before the mutex is taken. Were it run under the lock, a slow one
            // would keep the waiter from waking at its timeout, since wait_for must retake the
            // mutex to return.
            auto value = c.fn();
            std::lock_guard lock(c.mutex);
            c.result = std::move(value);
            c.finished = true;
            c.done.notify_all();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
    std::unique_lock lock(call->mutex);
    // The predicate covers a call that finished before the wait began, whose notification nobody
    // heard, and spurious wake-ups.
    call->done.wait_for(lock, std::chrono::seconds(5), [&] { return call->finished; });
    // Read with the mutex held again, so a call finishing just after the timeout cannot write the
    // result during this copy. An empty answer means the time ran out.
    return call->result;
}

// Queues `fn` on the GTK thread, also when called there.
template <typename F>
void queue_on_gtk_thread(F fn) {
    // The function moves to the heap because it outlives this call. GLib's destroy notification
    // deletes it once the source is removed, whether or not it ran.
    auto* held = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<F*>(p))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<F*>(p); });
}

class GtkEditorWindow final : public EditorShellWindow, public std::enable_shared_from_this<GtkEditorWindow> {
public:
    GtkEditorWindow(GtkWidget* widget, unsigned long xid, double scale, std::function<void()> on_close)
        : widget_(widget), xid_(xid), scale_(scale), on_close_(std::move(on_close)) {}

    double scale_factor() const override { return scale_; }
    Expected<NativeWindowHandle, std::string> native_handle() const override {
        // Needs no hop to the GTK thread: the flag is atomic and the id is not changed after
        // construction.
        if (closed_.load()) return Unexpected(std::string("the window is closed"));
        NativeWindowHandle h;
        h.kind = NativeWindowHandle::Kind::X11;
        h.x11 = xid_;
        h.description = "Xlib(" + std::to_string(xid_) + ")";
        return h;
    }
    void request_inner_size(std::uint32_t width, std::uint32_t height) override {
        with_widget([width, height](GtkWidget* w) {
            gtk_window_resize(GTK_WINDOW(w), static_cast<gint>(width), static_cast<gint>(height));
        });
    }
    void focus() override {
        with_widget([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
    }
    void request_close() override {
        auto self = shared_from_this();
        // Queued even on the GTK thread, so the close handler never runs inside the caller's own
        // call. The captured pointer keeps the object alive until then, and the flag is tested at
        // run time because the window may have gone meanwhile.
        queue_on_gtk_thread([self] {
            if (!self->closed_.load()) gtk_window_close(GTK_WINDOW(self->widget_));
        });
    }
    std::optional<PhysicalSize> inner_size() const override {
        return read([](GtkWidget* w, double scale) -> std::optional<PhysicalSize> {
            gint width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(w), &width, &height);
            // GTK answers in logical pixels; the scale turns them into physical ones. A window of
            // 800 x 600 at scale 2 gives 1600 x 1200.
            return PhysicalSize{std::uint32_t(width * scale), std::uint32_t(height * scale)};
        });
    }
    std::optional<PhysicalSize> outer_size() const override {
        return read([](GtkWidget* w, double scale) -> std::optional<PhysicalSize> {
            // A widget has no GdkWindow until it is realized, and then there is no frame to
            // measure. The extents include the window manager's decorations, unlike inner_size.
            GdkWindow* gw = gtk_widget_get_window(w);
            if (!gw) return std::nullopt;
            GdkRectangle r{};
            gdk_window_get_frame_extents(gw, &r);
            return PhysicalSize{std::uint32_t(r.width * scale), std::uint32_t(r.height * scale)};
        });
    }

    // GTK thread: the window was asked to close (by the user or request_close).
    void close_requested() {
        if (on_close_) on_close_();
    }
    // Set from the "destroy" handler on the GTK thread. From then on widget_ must not be touched,
    // which is why each queued or waiting use tests the flag first.
    void destroyed() { closed_.store(true); }

private:
    template <typename F>
    void with_widget(F fn) {
        auto self = shared_from_this();
        auto run = [self, fn] {
            // The test and the use both run on the GTK thread, where destruction happens too, so
            // the widget cannot vanish between them.
            if (!self->closed_.load()) fn(self->widget_);
        };
        if (g_main_context_is_owner(g_main_context_default())) run();
        else queue_on_gtk_thread(run);
    }
    template <typename F>
    std::optional<PhysicalSize> read(F fn) const {
        // shared_from_this gives a pointer to const here; the cast lets the queued read hold the
        // object as the other requests do, even past a timed-out wait.
        auto self = std::const_pointer_cast<GtkEditorWindow>(shared_from_this());
        auto result = on_gtk_thread<std::optional<PhysicalSize>>([self, fn]() -> std::optional<PhysicalSize> {
            if (self->closed_.load()) return std::nullopt;
            return fn(self->widget_, self->scale_);
        });
        // Two levels of optional fold into one: the outer is empty on a timeout, the inner when
        // the window is closed or has no size to give. Callers cannot tell these apart.
        return result ? *result : std::nullopt;
    }

    GtkWidget* widget_;
    unsigned long xid_;
    // Taken once when the window is built; sizes are computed with this value for the window's
    // whole life.
    double scale_;
    std::function<void()> on_close_;
    std::atomic<bool> closed_{false};
};

}  // namespace

Expected<std::shared_ptr<EditorShellWindow>, std::string> GtkEditorWindowShell::build_window(
    const EditorWindowSettings& settings, std::function<void()> on_close_requested) {
    {
        // The lock covers just the lookup. It is released before any GTK call, because the
        // "destroy" handler takes the same mutex.
        std::lock_guard lock(labels_->mutex);
        if (labels_->in_use.count(settings.label))
            return Unexpected("a window with label `" + settings.label + "` already exists");
    }
    GdkDisplay* display = gdk_display_get_default();
    // Tested before anything is created, as the X11 window id read below exists on that backend
    // alone.
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return Unexpected(std::string("plug-in editor windows need the X11 display backend"));

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(widget), static_cast<gint>(settings.width),
                                static_cast<gint>(settings.height));
    gtk_window_set_resizable(GTK_WINDOW(widget), TRUE);
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(settings.min_width);
    hints.min_height = static_cast<gint>(settings.min_height);
    // The mask makes GTK read just the two minimum fields; the zeros left in the rest of the
    // structure are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_app_paintable(widget, TRUE);  // the plug-in's own window covers the client area
    // Showing the toplevel realizes it, which creates the GdkWindow. The window id cannot be read
    // before this step.
    gtk_widget_show_all(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    const unsigned long xid = gdk_x11_window_get_xid(gdk_window);
    const double scale = gtk_widget_get_scale_factor(widget);

    auto window = std::make_shared<GtkEditorWindow>(widget, xid, scale, std::move(on_close_requested));
    // The signal handlers keep the window object (and its label) alive until GTK destroys the widget.
    struct Hold {
        std::shared_ptr<GtkEditorWindow> window;
        std::shared_ptr<Labels> labels;
        std::string label;
    };
    // One heap object serves both handlers below. It has no other owner, so the "destroy" handler
    // must be the one to delete it.
    auto* hold = new Hold{window, labels_, settings.label};
    {
        // The label is taken once the window exists, so a refusal above leaves it free for another
        // try.
        std::lock_guard lock(labels_->mutex);
        labels_->in_use.insert(settings.label);
    }
    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         static_cast<Hold*>(p)->window->close_requested();
                         // FALSE lets GTK's default handling destroy the widget, which then raises
                         // "destroy". The close callback thus runs while the window is still
                         // usable.
                         return FALSE;  // the close goes ahead
                     }),
                     hold);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* h = static_cast<Hold*>(p);
                         // The flag is set before the label is released, so whoever can reuse the
                         // label already finds the old window closed.
                         h->window->destroyed();
                         {
                             std::lock_guard lock(h->labels->mutex);
                             h->labels->in_use.erase(h->label);
                         }
                         // Last use of the shared data. The window object itself lives on while
                         // callers hold it, answering as closed.
                         delete h;
                     }),
                     hold);
    return std::shared_ptr<EditorShellWindow>(std::move(window));
}

}  // namespace tessel
