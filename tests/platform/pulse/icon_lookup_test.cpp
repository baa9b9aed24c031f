// The application icon lookup against a private XDG data tree: a theme icon by the session's icon name, the icon of
// the .desktop entry whose Exec (quoted) or TryExec runs the executable, the executable's own name in the theme and
// in pixmaps, and the names that are refused. Each icon has its own colour, so a wrong pick shows.
#include "platform/pulse/icon_lookup.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "shell/temp_folder.h"

namespace tessel::pulse {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb RED{220, 0, 0}, GREEN{0, 200, 0}, BLUE{0, 0, 210}, YELLOW{230, 230, 0}, MAGENTA{200, 0, 200},
    GREY{90, 90, 90};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

void write_png(const std::string& path, int size, Rgb colour) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, (guint32(colour.r) << 24) | (guint32(colour.g) << 16) | (guint32(colour.b) << 8) | 0xFF);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) << path;
    g_object_unref(pixbuf);
}

// One tree for the whole suite: GLib reads the XDG variables once per process and keeps the application list.
struct IconLookup : ::testing::Test {
    static inline test::TempFolder* tree = nullptr;

    static void SetUpTestSuite() {
        tree = new test::TempFolder;
        const std::string data = tree->path + "/data";
        tree->write("/data/icons/hicolor/index.theme",
                    "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps,48x48/apps\n\n"
                    "[32x32/apps]\nSize=32\nContext=Applications\nType=Threshold\n\n"
                    "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
        write_png(data + "/icons/hicolor/32x32/apps/session-icon.png", 32, RED);
        write_png(data + "/icons/hicolor/48x48/apps/entry-icon.png", 48, GREEN);
        write_png(data + "/icons/hicolor/32x32/apps/themed-tool.png", 32, BLUE);
        write_png(data + "/pixmaps/pixmap-tool.png", 16, YELLOW);
        write_png(tree->path + "/elsewhere/file-icon.png", 64, MAGENTA);
        write_png(data + "/icons/hicolor/32x32/apps/grouped.png", 32, GREY);

        // GIO lists an entry only when its program can be found: each Exec program exists in the tree, on PATH or
        // by its absolute path (one with a space in it, so the Exec line must be unquoted as the desktop entry
        // rules say).
        for (const char* program : {"/My Apps/quoted-app", "/bin/try-app", "/bin/start-try", "/bin/main-tool",
                                    "/bin/sneaky-app"}) {
            tree->write(program, "#!/bin/sh\n");
            ::chmod((tree->path + program).c_str(), 0755);
        }
        tree->write("/data/applications/quoted.desktop",
                    "[Desktop Entry]\nType=Application\nName=Quoted\nExec=\"" + tree->path +
                        "/My Apps/quoted-app\" --new-window %U\nIcon=entry-icon.png\n");
        tree->write("/data/applications/tryexec.desktop",
                    "[Desktop Entry]\nType=Application\nName=Try\nExec=start-try --fast\nTryExec=" + tree->path +
                        "/bin/try-app\nIcon=" + tree->path + "/elsewhere/file-icon.png\n");
        // Only the main group's Exec counts; an action's does not.
        tree->write("/data/applications/actions.desktop",
                    "[Desktop Entry]\nType=Application\nName=Actions\nExec=main-tool\nIcon=grouped\nActions=x;\n\n"
                    "[Desktop Action x]\nName=X\nExec=grouped-app\n");
        // An icon name that is a relative path is never looked up.
        tree->write("/data/applications/sneaky.desktop",
                    "[Desktop Entry]\nType=Application\nName=Sneaky\nExec=sneaky-app\n"
                    "Icon=../hicolor/32x32/apps/session-icon\n");

        // The system's folders stay behind ours: gdk-pixbuf finds the MIME database there.
        const char* system_dirs = std::getenv("XDG_DATA_DIRS");
        const std::string data_dirs =
            data + ":" + (system_dirs && *system_dirs ? system_dirs : "/usr/local/share:/usr/share");
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (tree->path + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("HOME", (tree->path + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tree->path + "/home/.local/share").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tree->path + "/home/.config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (tree->path + "/config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
};

TEST_F(IconLookup, FindsEachKindOfIconWithItsOwnColour) {
    struct Case {
        const char* name;
        std::optional<std::string> session_icon;
        std::string path;
        std::optional<Rgb> colour;  // none: no icon
    };
    const Case cases[] = {
        {"session icon name", "session-icon", "/usr/bin/unknown-tool", RED},
        {"session name before the desktop entry", "session-icon", "/usr/bin/quoted-app", RED},
        {"missing session icon falls through", "no-such-icon", "/usr/bin/quoted-app", GREEN},
        {"quoted Exec path with spaces", std::nullopt, tree->path + "/My Apps/quoted-app", GREEN},
        {"same file name elsewhere", std::nullopt, "/usr/local/bin/quoted-app", GREEN},
        {"TryExec with an absolute icon file", std::nullopt, "/anywhere/try-app", MAGENTA},
        {"Exec of a TryExec entry", std::nullopt, "/usr/bin/start-try", MAGENTA},
        {"executable name in the theme", std::nullopt, "/usr/bin/themed-tool", BLUE},
        {"executable name in pixmaps", std::nullopt, "/usr/bin/pixmap-tool", YELLOW},
        {"main Exec of an entry with actions", std::nullopt, "/usr/bin/main-tool", GREY},
        {"an action's Exec is not the entry's", std::nullopt, "/usr/bin/grouped-app", std::nullopt},
        {"relative path as an entry's icon", std::nullopt, "/usr/bin/sneaky-app", std::nullopt},
        {"path as the session's icon name", "../hicolor/32x32/apps/session-icon", "/usr/bin/unknown-tool",
         std::nullopt},
        {"nothing known", std::nullopt, "/usr/bin/unknown-tool", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationImage image;
        image.path = c.path;
        image.icon_name = c.session_icon;
        const auto icon = find_application_icon(image);
        if (!c.colour) {
            EXPECT_FALSE(icon);
            continue;
        }
        ASSERT_TRUE(icon);
        ASSERT_EQ(icon->width, std::uint32_t(ICON_SIZE));
        ASSERT_EQ(icon->height, std::uint32_t(ICON_SIZE));
        ASSERT_EQ(icon->rgba.size(), std::size_t(ICON_SIZE * ICON_SIZE * 4));
        for (std::size_t at : {std::size_t{0}, icon->rgba.size() / 2 + ICON_SIZE * 2, icon->rgba.size() - 4}) {
            const Rgb seen{icon->rgba[at], icon->rgba[at + 1], icon->rgba[at + 2]};
            EXPECT_EQ(seen, *c.colour) << "pixel byte " << at;
            EXPECT_EQ(icon->rgba[at + 3], 255);
        }
    }
}

TEST_F(IconLookup, DesktopEntryIconNamesTheEntrysIcon) {
    EXPECT_EQ(desktop_entry_icon("quoted-app"), "entry-icon");  // the ".png" written after the name is dropped
    EXPECT_EQ(desktop_entry_icon("try-app"), tree->path + "/elsewhere/file-icon.png");
    EXPECT_EQ(desktop_entry_icon("My"), std::nullopt);
    EXPECT_EQ(desktop_entry_icon("Apps"), std::nullopt);
    EXPECT_EQ(desktop_entry_icon("sneaky-app"), std::nullopt);
    EXPECT_EQ(desktop_entry_icon("themed-tool"), std::nullopt);
}

}  // namespace
}  // namespace tessel::pulse
