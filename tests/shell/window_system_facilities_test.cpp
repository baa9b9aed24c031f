// The facilities over the desktop's windows (window, opener, dialog, process) on the deterministic fake
// windows: what each command answers, what it asks of the windows, and that a refusal asks nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_shell_windows.h"
#include "temp_folder.h"
#include "shell/clipboard_facility.h"
#include "shell/dialog_facility.h"
#include "shell/opener_facility.h"
#include "shell/process_facility.h"
#include "shell/window_facility.h"

namespace tessel::shell {
namespace {

using test::FakeShellWindows;

// Drives the window, opener, dialog, clipboard and process facilities through one registry, with
// fakes in place of the desktop and of the process itself. SetUp registers all five on the same
// fake windows; a test then sends a command key through `call`, which runs the handler and turns
// its reply into one string. What a command did shows in two logs, `windows.calls` and `process`,
// which keep growing within a test until it clears them. Tests steer the fakes by setting their
// answers or failures before a call.
struct FacilityFixture : ::testing::Test {
    CommandAuthority authority = CommandAuthority::build(PermissionCatalogue::build());
    FakeShellWindows windows;
    // Declared after `authority` and `windows`, so it is destroyed before them, along with the
    // handlers registered over them.
    FacilityRegistry registry;
    std::vector<std::string> process;  // what the process control was asked, in order
    // Read through the lambda in SetUp at the moment of a call, so a test can reset it afterwards
    // to make the lookup of the program fail.
    std::optional<std::string> own_program = "/opt/tessel/qova-tessel";

    void SetUp() override {
        // The key is the label `call` uses as its default caller. The values come back in the
        // window test: visible, not maximized, 1200 wide and 800 high, at x 10 and y 20.
        windows.windows["main"] = WindowFacts{"Qova Tessel", true, false, 1200, 800, 10, 20};
        register_window_facility(registry, windows);
        register_opener_facility(registry, authority, windows);
        register_dialog_facility(registry, windows);
        register_clipboard_facility(registry, windows);
        ProcessControl control;
        // Only notes the code: a real exit would end the test program.
        control.exit = [this](int code) { process.push_back("exit " + std::to_string(code)); };
        control.own_program = [this] { return own_program; };
        control.exec = [this](const std::string& program) { process.push_back("exec " + program); };
        register_process_facility(registry, windows, control);
    }

    // The reply's JSON text, or its error text behind "error: ".
    std::string call(const std::string& key, const nlohmann::json& args = nlohmann::json::object(),
                     const std::string& window = "main") {
        // An unregistered key gives a text of its own, so a misspelt command shows as a failed
        // comparison instead of a null dereference.
        const auto* handler = registry.find(key);
        if (!handler) return "no handler";
        // The responder writes into this local by reference, so a handler has to answer before it
        // returns; one that does not yields "no answer".
        std::optional<commands::CommandReply> got;
        (*handler)(args, CallSource{window, true}, commands::Responder([&](commands::CommandReply r) { got = r; }));
        if (!got) return "no answer";
        return got->ok ? got->json : "error: " + got->error_text();
    }
};

TEST_F(FacilityFixture, WindowCommandsActOnTheCallingWindow) {
    struct Case {
        const char* command;
        const char* answer;
        const char* asked;  // of the windows; "" for a fact
    };
    // The rows share one window and depend on their order: the first toggle turns is_maximized
    // from false to true, the second turns it back, and close comes last because it takes the
    // window away.
    const Case cases[] = {
        {"minimize", "null", "minimize main"},
        {"start_dragging", "null", "start_dragging main"},
        {"is_visible", "true", ""},
        {"title", "\"Qova Tessel\"", ""},
        {"inner_size", R"({"height":800,"width":1200})", ""},
        {"outer_position", R"({"x":10,"y":20})", ""},
        {"is_maximized", "false", ""},
        {"toggle_maximize", "null", "toggle_maximize main"},
        {"is_maximized", "true", ""},
        {"internal_toggle_maximize", "null", "toggle_maximize main"},
        {"is_maximized", "false", ""},
        {"close", "null", "close main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        windows.calls.clear();
        EXPECT_EQ(call(std::string("plugin:window|") + c.command), c.answer);
        // An empty `asked` starts with the terminating zero, so it selects the empty list: reading
        // a fact must ask nothing of the windows.
        EXPECT_EQ(windows.calls, *c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
    }
    // The main window closed itself: every command now finds no window and asks nothing.
    windows.calls.clear();
    for (const char* command : {"minimize", "close", "toggle_maximize", "start_dragging", "title", "inner_size"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(std::string("plugin:window|") + command), "error: window not found");
    }
    // The log is not cleared inside the loop, so this one check covers all six refusals.
    EXPECT_EQ(windows.calls, std::vector<std::string>{});
}

TEST_F(FacilityFixture, OpenerOpensOnlyWhatItsScopeAllows) {
    test::TempFolder dir;
    dir.write("/takes/take-1.wav", "RIFF");
    // The temporary folder may lie behind a symbolic link, so the expected folder is resolved
    // first. canonical throws on a missing path, so the file has to be written before this.
    const std::string folder = std::filesystem::canonical(dir.path + "/takes").string();
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string answer;
        std::vector<std::string> asked;
    };
    // Revealing opens the folder that holds the item, with ".." resolved:
    // takes/../takes/take-1.wav opens takes, and "/" opens itself. The row with {} passes a null
    // value, not an empty object, and is still answered as a missing `url`.
    const Case cases[] = {
        {"open_url", {{"url", "https://qova.app/help"}}, "null", {"open_uri https://qova.app/help"}},
        {"open_url", {{"url", "mailto:help@qova.app"}}, "null", {"open_uri mailto:help@qova.app"}},
        {"open_url", {{"url", "file:///etc/passwd"}}, "error: Not allowed to open url file:///etc/passwd", {}},
        {"open_url", {{"url", "tessel-helper://run"}}, "error: Not allowed to open url tessel-helper://run", {}},
        {"open_url", {}, "error: invalid args `url`: expected a string", {}},
        {"reveal_item_in_dir", {{"path", dir.path + "/takes/../takes/take-1.wav"}}, "null", {"open_folder " + folder}},
        {"reveal_item_in_dir", {{"path", "/"}}, "null", {"open_folder /"}},
        {"reveal_item_in_dir", {{"path", dir.path + "/none.wav"}}, "error: path not found: " + dir.path + "/none.wav",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        windows.calls.clear();
        EXPECT_EQ(call(std::string("plugin:opener|") + c.command, c.args), c.answer);
        EXPECT_EQ(windows.calls, c.asked);
    }
    // The desktop's own failure text has to reach the page unchanged behind "error: ".
    windows.open_failure = "failed to open https://qova.app: no handler";
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://qova.app"}}),
              "error: failed to open https://qova.app: no handler");
}

// The page's text goes to the desktop's clipboard as it is, up to the stated bound; the main window may ask.
TEST_F(FacilityFixture, ClipboardTakesThePagesTextUpToItsBound) {
    // Exactly at the limit, which is inclusive: this text is taken, and one more byte is refused.
    const std::string longest(CLIPBOARD_TEXT_LIMIT, 'x');
    struct Case {
        nlohmann::json args;
        std::string answer;
        std::vector<std::string> asked;
    };
    // Quotes, a newline and a non-ASCII letter must arrive unaltered. An empty text is still a
    // write, logged as "clipboard " with nothing after it.
    const Case cases[] = {
        {{{"text", "{\"logs\": []}\n\u00e9"}}, "null", {"clipboard {\"logs\": []}\n\u00e9"}},
        {{{"text", ""}}, "null", {"clipboard "}},
        {{{"text", longest}}, "null", {"clipboard " + longest}},
        {{{"text", longest + "x"}},
         "error: the text is longer than 16777216 bytes, the most the clipboard takes",
         {}},
        {{{"text", 5}}, "error: invalid args `text`: expected a string", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        windows.calls.clear();
        EXPECT_EQ(call("plugin:clipboard-manager|write_text", c.args), c.answer);
        EXPECT_EQ(windows.calls, c.asked);
    }
    // `call` runs handlers directly without asking the authority, so the main window's permission
    // is checked separately here; nullopt means no refusal.
    EXPECT_EQ(authority.check("plugin:clipboard-manager|write_text", CallSource{"main", true}), std::nullopt);
}

TEST_F(FacilityFixture, FollowedLinksOpenOnlyOnAClickWithinTheScope) {
    struct Case {
        const char* uri;
        bool gesture;
        bool opened;
    };
    // The first two rows differ only in the gesture, the last two have a gesture but a scheme
    // outside the scope: a link needs both to open.
    const Case cases[] = {
        {"https://qova.app", true, true},
        {"https://qova.app", false, false},
        {"file:///home/me/notes.txt", true, false},
        {"javascript:alert(1)", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        windows.calls.clear();
        follow_link(authority, windows, c.uri, c.gesture);
        EXPECT_EQ(windows.calls, c.opened ? std::vector<std::string>{std::string("open_uri ") + c.uri}
                                          : std::vector<std::string>{});
    }
    // follow_link has no reply to carry the failure, so it must simply return; an exception would
    // fail the test.
    windows.open_failure = "failed to open https://qova.app: no handler";
    follow_link(authority, windows, "https://qova.app", true);  // only logged
}

TEST(FileDialogRequest, FromThePagesOptions) {
    struct Case {
        const char* options;
        bool save;
        FileDialogRequest request;
    };
    // Saving overrides `directory` and `multiple`, and keeps only the last part of `defaultPath`:
    // /home/me/take-1.wav becomes take-1.wav. Opening takes no name from it. Extensions become
    // patterns, "wav" to "*.wav", the number 3 is dropped, and a filter without a name gets an
    // empty one.
    const Case cases[] = {
        {"{}", false, {FileDialogMode::Open, false, "", "", {}}},
        {R"({"directory":true,"multiple":true,"title":"Pick a folder"})", false,
         {FileDialogMode::OpenFolder, true, "Pick a folder", "", {}}},
        {R"({"multiple":true,"defaultPath":"/home/me/take-1.wav","filters":[{"name":"WAV","extensions":["wav",3,"wave"]}]})",
         true, {FileDialogMode::Save, false, "", "take-1.wav", {{"WAV", {"*.wav", "*.wave"}}}}},
        {R"({"defaultPath":"take-2.flac","directory":true})", true, {FileDialogMode::Save, false, "", "take-2.flac", {}}},
        {R"({"defaultPath":"/home/me/take-1.wav","filters":[{"extensions":["mp3"]}]})", false,
         {FileDialogMode::Open, false, "", "", {{"", {"*.mp3"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(file_dialog_request(nlohmann::json::parse(c.options), c.save), c.request);
    }
    // No choice is null even when several were allowed. Otherwise the flag decides the shape, not
    // the count: one path with `multiple` is still an array.
    EXPECT_EQ(file_dialog_answer({}, true), nullptr);
    EXPECT_EQ(file_dialog_answer({"/a.wav"}, false), "/a.wav");
    EXPECT_EQ(file_dialog_answer({"/a.wav"}, true), nlohmann::json::array({"/a.wav"}));
    EXPECT_EQ(file_dialog_answer({"/a.wav", "/b.wav"}, true), nlohmann::json::array({"/a.wav", "/b.wav"}));
}

TEST_F(FacilityFixture, DialogsAnswerWhatThePersonChose) {
    windows.file_answer = {"/home/me/a.wav", "/home/me/b.wav"};
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), R"(["/home/me/a.wav","/home/me/b.wav"])");
    windows.file_answer = {"/home/me/take.wav"};
    EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/take.wav"}}}}), R"("/home/me/take.wav")");
    EXPECT_EQ(windows.last_file_dialog->current_name, "take.wav");
    windows.file_answer = {};
    // Called without `options`, which is allowed, unlike a missing `message` below.
    EXPECT_EQ(call("plugin:dialog|open"), "null");

    windows.message_answer = true;
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "Recording saved"}, {"title", "Done"}}), "true");
    EXPECT_EQ(windows.last_message->text, "Recording saved");
    EXPECT_EQ(windows.last_message->title, std::optional<std::string>("Done"));
    windows.message_answer = false;
    // A title that is not a string is ignored and the dialog still shows.
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "Closed"}, {"title", 7}}), "false");
    EXPECT_EQ(windows.last_message->title, std::nullopt);
    // Nothing was cleared since the start, so this counts every dialog above: three for files,
    // then two messages.
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"file dialog over main", "file dialog over main",
                                                       "file dialog over main", "message over main",
                                                       "message over main"}));

    // Refusals show no dialog.
    windows.calls.clear();
    EXPECT_EQ(call("plugin:dialog|message"), "error: invalid args `message`: expected a string");
    // The arguments are valid; only the caller's label, which names no window, causes the refusal.
    EXPECT_EQ(call("plugin:dialog|message", {{"message", "hi"}}, "gone"), "error: window not found");
    EXPECT_EQ(call("plugin:dialog|open", nlohmann::json::object(), "gone"), "error: window not found");
    // rfind from position 0 tests for a prefix, so the JSON library's wording after the error id
    // is left open.
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", "yes"}}}}).rfind("error: invalid args: [json.exception.type_error.302]", 0), 0u);
    EXPECT_EQ(windows.calls, std::vector<std::string>{});
}

TEST_F(FacilityFixture, ProcessSavesBeforeItEndsOrRestarts) {
    EXPECT_EQ(call("plugin:process|exit", {{"code", 3}}), "null");
    // Without a code the process ends with 0.
    EXPECT_EQ(call("plugin:process|exit"), "null");
    EXPECT_EQ(process, (std::vector<std::string>{"exit 3", "exit 0"}));
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"save_before_exit", "save_before_exit"}));

    process.clear();
    windows.calls.clear();
    // The fake exec returns, as a failed execv does.
    EXPECT_EQ(call("plugin:process|restart"), "error: restart failed");
    EXPECT_EQ(process, std::vector<std::string>{"exec /opt/tessel/qova-tessel"});
    own_program.reset();
    EXPECT_EQ(call("plugin:process|restart"), "error: cannot find the program to restart");
    // Two saves for two restarts: the windows are saved even when the program then cannot be
    // found.
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"save_before_exit", "save_before_exit"}));
}

}  // namespace
}  // namespace tessel::shell
