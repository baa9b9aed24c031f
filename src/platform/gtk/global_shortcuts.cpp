// X11 global shortcuts through XGrabKey on the root window. See global_shortcuts.h.
#include "platform/gtk/global_shortcuts.h"

// Our headers before X11's, whose macros (Bool, None, Status) would rename their words.
#include "core/ascii_chars.h"
#include "core/log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>

namespace tessel::gtk {

namespace {

// Turns a key name, in any letter case, into an X keysym, or nullopt when no rule fits. The table
// goes first, then the patterns for letters, digits, keypad digits and function keys.
std::optional<unsigned long> keysym_of(const std::string& key) {
    static const std::map<std::string, unsigned long> named = {
        {"space", XK_space},         {"enter", XK_Return},        {"return", XK_Return},
        {"escape", XK_Escape},       {"esc", XK_Escape},          {"tab", XK_Tab},
        {"backspace", XK_BackSpace}, {"delete", XK_Delete},       {"insert", XK_Insert},
        {"home", XK_Home},           {"end", XK_End},             {"pageup", XK_Page_Up},
        {"pagedown", XK_Page_Down},  {"arrowup", XK_Up},          {"arrowdown", XK_Down},
        {"arrowleft", XK_Left},      {"arrowright", XK_Right},    {"up", XK_Up},
        {"down", XK_Down},           {"left", XK_Left},           {"right", XK_Right},
        {"minus", XK_minus},         {"equal", XK_equal},         {"comma", XK_comma},
        {"period", XK_period},       {"slash", XK_slash},         {"semicolon", XK_semicolon},
        {"quote", XK_apostrophe},    {"backquote", XK_grave},     {"bracketleft", XK_bracketleft},
        {"bracketright", XK_bracketright}, {"backslash", XK_backslash},
    };
    auto k = ascii_lowercase(key);
    if (auto it = named.find(k); it != named.end()) return it->second;
    // "KeyA" becomes "keya", and k[3] = 'a' gives XK_a + 0. The lowercase keysym is used even with
    // Shift, since Shift travels in the modifier mask. The sums here and below work because X
    // numbers these keysyms consecutively.
    if (k.size() == 4 && k.rfind("key", 0) == 0 && is_ascii_alpha(k[3]))
        return XK_a + (k[3] - 'a');
    if (k.size() == 1 && is_ascii_alpha(k[0])) return XK_a + (k[0] - 'a');
    if (k.size() == 6 && k.rfind("digit", 0) == 0 && is_ascii_digit(k[5]))
        return XK_0 + (k[5] - '0');
    if (k.size() == 1 && is_ascii_digit(k[0])) return XK_0 + (k[0] - '0');
    if (k.size() == 7 && k.rfind("numpad", 0) == 0 && is_ascii_digit(k[6]))
        return XK_KP_0 + (k[6] - '0');
    // "F13" gives n = 13 and so XK_F1 + 12, which is XK_F13. A lone "f" has already been taken as
    // a letter above, and "f0" fails the range check.
    if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
        int n = std::atoi(k.c_str() + 1);
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    return std::nullopt;
}

}  // namespace

// Splits the text at '+': each part but the last must be a modifier, and the last must be a key.
// "Ctrl+Shift+KeyA" (15 characters) yields parts at 0-4, 5-10 and 11-15, so ControlMask |
// ShiftMask with XK_a. Parts are not trimmed, so a space around '+' makes the text invalid.
std::optional<X11Accelerator> parse_accelerator(const std::string& accelerator) {
    X11Accelerator out;
    std::size_t start = 0;
    std::optional<unsigned long> key;
    // `<=` gives an empty last part its own round: after "Ctrl+" start equals the size, the part
    // is "", no key is found and the result is nullopt. An empty text ends the same way.
    while (start <= accelerator.size()) {
        auto end = accelerator.find('+', start);
        if (end == std::string::npos) end = accelerator.size();
        auto part = accelerator.substr(start, end - start);
        auto p = ascii_lowercase(part);
        bool last = end == accelerator.size();
        if (!last) {
            if (p == "shift") out.modifiers |= ShiftMask;
            else if (p == "ctrl" || p == "control" || p == "commandorcontrol" || p == "cmdorctrl" || p == "cmdorcontrol")
                out.modifiers |= ControlMask;
            else if (p == "alt" || p == "option") out.modifiers |= Mod1Mask;
            else if (p == "super" || p == "meta" || p == "command" || p == "cmd") out.modifiers |= Mod4Mask;
            else return std::nullopt;
        } else {
            // A modifier in last place is looked up as a key, so "Ctrl" alone is refused.
            key = keysym_of(part);
        }
        start = end + 1;
    }
    if (!key) return std::nullopt;
    out.keysym = *key;
    return out;
}

namespace {

// Keeps one entry per shortcut text. The commands add and drop key grabs on the root window, and
// the X server then sends those keys here whichever window has the focus. The GDK filter matches
// each key event against the entries and emits "Pressed" or "Released" with the text the shortcut
// was registered under.
class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    ~X11GlobalShortcuts() override {
        // GDK finds a filter by its function and data together, so both must be the same as when
        // it was added. Left in place, it would be called with a dangling `this`.
        if (filter_installed_) gdk_window_remove_filter(nullptr, on_event, this);
    }

    void set_emitter(std::function<void(const std::string&, const std::string&)> emit) override { emit_ = std::move(emit); }

    void register_commands(shell::FacilityRegistry& registry, std::shared_ptr<MainLoop>) override {
        // Wraps grab or release as a command that applies it to each shortcut of the request and
        // stops at the first error. The handlers hold `this`, so the registry must not call them
        // once this object is gone.
        auto each = [this](auto act) {
            return [this, act](const nlohmann::json& args, const shell::CallSource&) -> shell::FacilityOutcome {
                auto shortcuts = shortcuts_of(args);
                if (!shortcuts) return Unexpected(std::move(shortcuts).error());
                for (const auto& shortcut : *shortcuts)
                    if (auto done = (this->*act)(shortcut); !done) return Unexpected(std::move(done).error());
                return shell::facility_null();
            };
        };
        registry.add_simple("global-shortcut", "register", each(&X11GlobalShortcuts::grab));
        registry.add_simple("global-shortcut", "unregister", each(&X11GlobalShortcuts::release));
        registry.add_simple("global-shortcut", "is_registered",
                            [this](const nlohmann::json& args, const shell::CallSource&) -> shell::FacilityOutcome {
                                auto shortcut = shell::text_arg(args, "shortcut");
                                if (!shortcut) return Unexpected(std::move(shortcut).error());
                                return nlohmann::json(grabs_.count(*shortcut) > 0);
                            });
    }

private:
    struct Grab {
        X11Accelerator accel;
        int keycode = 0;
        // Registrations not yet undone: the X grab is made at the first and given up when this
        // falls to zero.
        int count = 0;
        // True between a reported press and its release; tells a repeat from a new press, and lets
        // a release match without its modifiers.
        bool down = false;
    };

    // Accepts a list under "shortcuts" or a single text under "shortcut"; the list wins if both
    // are there. Entries that are not strings are skipped, and an empty list is a success with
    // nothing to do.
    static Expected<std::vector<std::string>, std::string> shortcuts_of(const nlohmann::json& args) {
        std::vector<std::string> out;
        if (args.contains("shortcuts") && args["shortcuts"].is_array()) {
            for (const auto& s : args["shortcuts"])
                if (s.is_string()) out.push_back(s.get<std::string>());
            return out;
        }
        auto one = shell::text_arg(args, "shortcut");
        if (!one) return Unexpected(std::move(one).error());
        out.push_back(std::move(*one));
        return out;
    }

    static Expected<Display*, std::string> x_display() {
        GdkDisplay* display = gdk_display_get_default();
        // The backend must be checked before the cast below, as a Wayland GdkDisplay has no Xlib
        // display behind it.
        if (!display || !GDK_IS_X11_DISPLAY(display))
            return Unexpected(std::string(
                "global shortcuts need an X11 display; on Wayland start Qova Tessel under XWayland (GDK_BACKEND=x11)"));
        return GDK_DISPLAY_XDISPLAY(display);
    }

    // An X grab matches the modifier state exactly, so with Caps Lock (LockMask) or Num Lock
    // (usually Mod2Mask) on, a plain grab would not fire. Each shortcut is therefore grabbed in
    // all four combinations; the loops over them count to 4 and must follow this array.
    static const unsigned int* lock_variants() {
        static const unsigned int variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
        return variants;
    }

    Expected<void, std::string> grab(const std::string& shortcut) {
        auto x = x_display();
        if (!x) return Unexpected(std::move(x).error());
        Display* dpy = *x;
        // The same text again only raises the count, with no second X grab.
        if (auto it = grabs_.find(shortcut); it != grabs_.end()) {
            ++it->second.count;
            return {};
        }
        auto accel = parse_accelerator(shortcut);
        if (!accel) return Unexpected("invalid shortcut: " + shortcut);
        int keycode = XKeysymToKeycode(dpy, accel->keysym);
        if (keycode == 0) return Unexpected("no key for shortcut: " + shortcut);
        GdkDisplay* display = gdk_display_get_default();
        Window root = DefaultRootWindow(dpy);
        // XGrabKey reports no failure itself: a combination held by another client comes back
        // later as an X error, which would by default end the program. The trap catches it, and
        // XSync makes the server answer all four requests before the trap is read.
        gdk_x11_display_error_trap_push(display);
        for (int i = 0; i < 4; ++i)
            XGrabKey(dpy, keycode, accel->modifiers | lock_variants()[i], root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        if (gdk_x11_display_error_trap_pop(display) != 0) {
            // Some of the four variants may have been granted before one was refused, so all are
            // given back. Errors of this clean-up are ignored.
            gdk_x11_display_error_trap_push(display);
            for (int i = 0; i < 4; ++i) XUngrabKey(dpy, keycode, accel->modifiers | lock_variants()[i], root);
            XSync(dpy, False);
            gdk_x11_display_error_trap_pop_ignored(display);
            return Unexpected("shortcut " + shortcut + " is already taken by another application");
        }
        if (!filter_installed_) {
            Bool supported = False;
            // By default a held key repeats as release and press pairs, which would look like the
            // user letting go each time. With detectable repeat only presses recur, and key()
            // drops those.
            XkbSetDetectableAutoRepeat(dpy, True, &supported);
            // A null window makes the filter see every event GDK receives. It is added once, at
            // the first successful grab, and stays until the destructor.
            gdk_window_add_filter(nullptr, on_event, this);
            filter_installed_ = true;
        }
        grabs_[shortcut] = Grab{*accel, keycode, 1, false};
        return {};
    }

    Expected<void, std::string> release(const std::string& shortcut) {
        auto it = grabs_.find(shortcut);
        if (it == grabs_.end()) return {};
        // After two registrations the first release takes the count from 2 to 1 and the keys stay
        // grabbed. Releasing an unknown shortcut counts as success.
        if (--it->second.count > 0) return {};
        auto x = x_display();
        if (!x) return Unexpected(std::move(x).error());
        Display* dpy = *x;
        Window root = DefaultRootWindow(dpy);
        // Undoes what grab() asked for, with the stored keycode and the same four masks.
        for (int i = 0; i < 4; ++i)
            XUngrabKey(dpy, it->second.keycode, it->second.accel.modifiers | lock_variants()[i], root);
        // Sends the requests now; otherwise they could wait in Xlib's output buffer.
        XFlush(dpy);
        grabs_.erase(it);
        return {};
    }

    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        auto* event = static_cast<XEvent*>(xevent);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        return static_cast<X11GlobalShortcuts*>(self)->key(event->xkey, event->type == KeyPress);
    }

    // A press must carry the combination's modifiers; a release only has to be the held key's, since people (and
    // xdotool) often let go of Ctrl or Shift first, and a push-to-talk key that missed its release stays open.
    GdkFilterReturn key(const XKeyEvent& event, bool pressed) {
        // Leaves out the Caps Lock and Num Lock bits, so an event from any of the four grabbed
        // variants compares equal to the shortcut's own modifiers.
        const unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
        for (auto& [shortcut, grab] : grabs_) {
            if (int(event.keycode) != grab.keycode) continue;
            if (pressed ? (event.state & relevant) != grab.accel.modifiers : !grab.down) continue;
            // Only a press can get here with equal states, since a release of a key not held was
            // skipped above. The repeat is swallowed without a second "Pressed".
            if (grab.down == pressed) return GDK_FILTER_REMOVE;  // auto-repeat
            grab.down = pressed;
            if (emit_)
                emit_(SHORTCUT_EVENT,
                      nlohmann::json{{"shortcut", shortcut}, {"state", pressed ? "Pressed" : "Released"}}.dump());
            log::info("qova_tessel_lib::shell::shortcut", "shortcut", {log::field("shortcut", shortcut),
                                                                        log::field("pressed", pressed)});
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // Keyed by the text exactly as registered, so unregister and is_registered must use the same
    // spelling.
    std::map<std::string, Grab> grabs_;
    std::function<void(const std::string&, const std::string&)> emit_;
    bool filter_installed_ = false;
};

}  // namespace

// The object stays at one heap address, which the filter and the command handlers rely on through
// `this`.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts() { return std::make_unique<X11GlobalShortcuts>(); }

}  // namespace tessel::gtk
