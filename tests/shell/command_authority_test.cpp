// The command authority: the resolved table of allowed facility commands, the window and origin check with its
// refusal text, and the opener's URL scope.
#include <gtest/gtest.h>

#include "core/app_version.h"
#include "shell/shell_config.h"
#include "shell/command_authority.h"

namespace tessel::shell {
namespace {

// Builds the table once, on the first call, and hands the same const object to each test that
// asks, so no test can alter what another one sees.
const CommandAuthority& authority() {
    static const CommandAuthority a = CommandAuthority::build(PermissionCatalogue::build());
    return a;
}

TEST(CommandAuthority, TableHas136KeysByFacility) {
    EXPECT_EQ(authority().allowed().size(), 136u);
    std::map<std::string, int> per_facility;
    // Each key has the form plugin:<facility>|<command>. The prefix "plugin:" is 7 characters, so
    // for "plugin:store|load" the bar is at 12 and substr(7, 5) gives "store".
    for (const auto& [key, grants] : authority().allowed()) {
        per_facility[key.substr(7, key.find('|') - 7)]++;
        // Stops the test here if a key has no grant, since the lines below read grants[0].
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webview_patterns.empty());
        EXPECT_TRUE(grants[0].local);
    }
    // The counts add up to the 136 above. Comparing whole maps also catches a facility that is
    // missing or extra, so a command added or removed must be changed in both places.
    const std::map<std::string, int> expected = {
        {"app", 8},  {"autostart", 3}, {"clipboard-manager", 1}, {"dialog", 3}, {"event", 4},  {"global-shortcut", 3}, {"image", 5},
        {"menu", 22}, {"opener", 2},   {"os", 8},     {"path", 8},   {"process", 2},          {"resources", 1},
        {"store", 14}, {"tray", 12},   {"updater", 4}, {"webview", 4}, {"window", 32}};
    EXPECT_EQ(per_facility, expected);
}

TEST(CommandAuthority, ChecksWindowAndOrigin) {
    const CallSource main{"main", true};
    struct Case {
        const char* key;
        CallSource source;
        bool admitted;
    };
    // Beyond plain admissions, the cases show that names are compared whole: "register" does not
    // admit "register_all", the window facility does not cover "window-state", and the window
    // "mainly" does not pass for "main". An allowed key is still refused from another window or
    // when the source is not local.
    const Case cases[] = {
        {"plugin:store|load", main, true},
        {"plugin:window|toggle_maximize", main, true},
        {"plugin:window|start_dragging", main, true},
        {"plugin:os|hostname", main, true},
        {"plugin:global-shortcut|register", main, true},
        {"plugin:global-shortcut|register_all", main, false},
        {"plugin:window|set_title", main, false},
        {"plugin:window|hide", main, false},
        {"plugin:window-state|save_window_state", main, false},
        {"plugin:opener|open_path", main, false},
        {"plugin:store|load", {"splash", true}, false},
        {"plugin:store|load", {"main", false}, false},
        {"plugin:store|load", {"mainly", true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + c.source.window);
        // The result is empty when the call is admitted and otherwise holds the refusal text,
        // which is the same whether the key, the window or the origin failed.
        auto refused = authority().check(c.key, c.source);
        if (c.admitted) {
            EXPECT_FALSE(refused);
        } else {
            ASSERT_TRUE(refused);
            EXPECT_EQ(*refused, std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
}

TEST(CommandAuthority, OpenerScope) {
    for (const char* url : {"https://qova.app/x", "http://a", "mailto:a@b.c", "tel:+4912"})
        EXPECT_TRUE(authority().opener_allows(url)) << url;
    // The last entry is a bare scheme name in capitals with no "://" after it.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "tessel://localhost/", "HTTPS"})
        EXPECT_FALSE(authority().opener_allows(url)) << url;
    ASSERT_EQ(authority().global_scopes().size(), 1u);
    EXPECT_EQ(authority().global_scopes().begin()->first, "opener");
}

TEST(CommandAuthority, GlobMatching) {
    // A pattern must cover the whole text: * takes any run of characters, even none, while ? takes
    // exactly one, so "ma?n" fails on "man". "a*b*c" fails on "aXXbY" because nothing is left to
    // match the final c.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true},         {"main", "main2", false},   {"main", "mai", false},
        {"https://*", "https://x/y", true}, {"https://*", "http://x", false}, {"a*b*c", "aXXbYc", true},
        {"a*b*c", "aXXbY", false},      {"ma?n", "main", true},     {"ma?n", "man", false},
        {"*", "", true},                {"mailto:*", "mailto:", true},
    };
    for (const auto& [pattern, text, matches] : cases) EXPECT_EQ(glob_match(pattern, text), matches) << pattern << " " << text;
}

TEST(ShellConfig, ConstantsOfTheCompiledConfiguration) {
    auto config = generate_context(nullptr);
    EXPECT_EQ(config.identity.product_name, "Qova Tessel");
    EXPECT_EQ(config.identity.version, APP_VERSION);  // the project's version, one constant for every identity
    const auto& v = config.package.version;
    // Rebuilding the text from the parsed numbers gives APP_VERSION back only if that is three
    // plain numbers, with no suffix or leading zeros.
    EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch), APP_VERSION);
    EXPECT_EQ(config.package.description.size(), 98u);
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.main_window();
    EXPECT_EQ(main.page, "index.html");
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_EQ(main.width, 1200);
    EXPECT_EQ(main.height, 800);
    ASSERT_EQ(config.facilities.size(), 1u);
    // Only the end of the address is compared, so its host can change without failing this test.
    EXPECT_TRUE(config.facilities["updater"]["endpoints"][0].get<std::string>().ends_with(
        "/v1/feed/tessel/latest.json"));
    // Exactly three parts are required. A leading zero is refused too: "0.05.1" would otherwise
    // read as the same numbers as "0.5.1".
    EXPECT_THROW(parse_version("0.5"), std::invalid_argument);
    EXPECT_THROW(parse_version("0.05.1"), std::invalid_argument);
    EXPECT_THROW(parse_version("v0.5.1"), std::invalid_argument);  // the feed's forms are not the program's
    EXPECT_THROW(parse_version("0.5.1-rc.1"), std::invalid_argument);
}

}  // namespace
}  // namespace tessel::shell
