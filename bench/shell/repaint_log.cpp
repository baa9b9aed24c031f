// Loaded into the application under test (LD_PRELOAD) by shell_start_bench: logs every rectangle the web view asks
// GTK to redraw, one line each ("<steady-clock seconds> <x> <y> <width> <height>"), to the file named by
// TESSEL_BENCH_REPAINT_LOG. Without a GPU the web view paints on its own and hands the window only what changed, so
// these are exactly its rendering passes that painted something, and what each one painted.
#include <cairo.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
struct _GtkWidget;
using GtkWidget = _GtkWidget;
}

namespace {

std::FILE* log_file() {
    static std::FILE* file = [] {
        const char* path = std::getenv("TESSEL_BENCH_REPAINT_LOG");
        std::FILE* f = path && *path ? std::fopen(path, "a") : nullptr;
        if (f) std::setvbuf(f, nullptr, _IOLBF, 0);
        return f;
    }();
    return file;
}

void log_rect(int x, int y, int width, int height) {
    std::FILE* file = log_file();
    if (!file) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(file, "%.6f %d %d %d %d\n", double(now.tv_sec) + double(now.tv_nsec) / 1e9, x, y, width, height);
}

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_widget_queue_draw_area(GtkWidget* widget, int x, int y,
                                                                                   int width, int height) {
    static auto real = next_definition<void (*)(GtkWidget*, int, int, int, int)>("gtk_widget_queue_draw_area");
    log_rect(x, y, width, height);
    if (real) real(widget, x, y, width, height);
}

extern "C" __attribute__((visibility("default"))) void gtk_widget_queue_draw_region(GtkWidget* widget,
                                                                                     const cairo_region_t* region) {
    static auto real = next_definition<void (*)(GtkWidget*, const cairo_region_t*)>("gtk_widget_queue_draw_region");
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t rect;
        cairo_region_get_rectangle(region, i, &rect);
        log_rect(rect.x, rect.y, rect.width, rect.height);
    }
    if (real) real(widget, region);
}
