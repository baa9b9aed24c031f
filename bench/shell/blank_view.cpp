// The memory anchor of shell_start_bench: a blank WebKitGTK view in a shown window, nothing of ours in it. The web
// view paints as ours does on a machine without a GPU render node (no accelerated compositing), so the two web
// processes are compared like for like. With TESSEL_BLANK_VIEW_UI_GL=off its own process is kept from loading the GL
// driver the way our shell keeps ours (GTK's GLX probe off, no EGL vendor while the first view is made; the web
// process gets both back), so its own process too compares like for like. Prints "blank view shown" once the page
// has loaded; runs until SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("blank view shown\n");
    std::fflush(stdout);
}

gboolean on_term(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const char* ui_gl = std::getenv("TESSEL_BLANK_VIEW_UI_GL");
    const bool ui_gl_off = ui_gl && std::strcmp(ui_gl, "off") == 0;
    if (ui_gl_off) {
        ::setenv("GDK_GL", "disable", 1);
        ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 1);
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (ui_gl_off) {
        ::unsetenv("GDK_GL");
        ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "about:blank");
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    gtk_main();
    return 0;
}
