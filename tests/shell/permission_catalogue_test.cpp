// The permission catalogue: sizes per facility, the naming rule, the irregular entries, reference splitting and
// expansion of default sets.
#include <gtest/gtest.h>

#include <set>

#include "shell/permission_catalogue.h"

namespace tessel::shell {
namespace {

// Checks the built permission catalogue from its raw tables up to expanded sets. The tests share
// one constant catalogue, built on first use, so they can hold pointers into it and run in any
// order. find_entry looks up a single entry within one facility and gives null when there is none,
// while expand resolves a reference to the commands and scopes it grants.
const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue c = PermissionCatalogue::build();
    return c;
}

TEST(PermissionCatalogue, SizesPerFacility) {
    struct Row {
        const char* key;
        std::size_t entries;
        std::size_t defaults;
    };
    // Rows are compared with the keys by position, so a new facility belongs at its sorted place
    // here, and the key count and both totals below change with it.
    const Row rows[] = {{"autostart", 6, 3},    {"clipboard-manager", 2, 0}, {"core", 0, 9}, {"core:app", 30, 8},
                        {"core:event", 8, 4},   {"core:image", 10, 5},  {"core:menu", 44, 22},
                        {"core:path", 16, 8},   {"core:resources", 2, 1}, {"core:tray", 24, 12},
                        {"core:webview", 36, 4}, {"core:window", 156, 28}, {"dialog", 10, 3},
                        {"global-shortcut", 10, 0}, {"opener", 7, 3},    {"os", 16, 7},
                        {"process", 4, 2},      {"store", 28, 14},      {"updater", 8, 4},
                        {"window-state", 6, 3}};
    std::size_t entries = 0, defaults = 0;
    std::vector<std::string> keys;
    for (const auto& [key, f] : catalogue().facilities()) keys.push_back(key);
    // Fatal on purpose: the loop below indexes keys by row and would read past the end if there
    // were fewer.
    ASSERT_EQ(keys.size(), 20u);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(keys[i], rows[i].key);  // byte order, prefix first
        const auto* f = catalogue().find_facility(rows[i].key);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->entries.size(), rows[i].entries);
        EXPECT_EQ(f->default_set.members.size(), rows[i].defaults);
        EXPECT_EQ(f->default_set.identifier, "default");
        entries += f->entries.size();
        defaults += f->default_set.members.size();
    }
    EXPECT_EQ(entries, 423u);
    EXPECT_EQ(defaults, 140u);
}

TEST(PermissionCatalogue, NamingRuleGivesAllowAndDenyPairs) {
    // Hyphens in the identifier become underscores in the command: allow-set-title grants
    // set_title.
    const auto* title = catalogue().find_entry("core:window", "allow-set-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->allowed_commands, std::vector<std::string>{"set_title"});
    EXPECT_TRUE(title->denied_commands.empty());
    const auto* deny = catalogue().find_entry("core:window", "deny-internal-toggle-maximize");
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(deny->denied_commands, std::vector<std::string>{"internal_toggle_maximize"});
    // Every command has its deny- entry, also those in no default set.
    EXPECT_NE(catalogue().find_entry("opener", "deny-open-path"), nullptr);
    EXPECT_NE(catalogue().find_entry("os", "deny-hostname"), nullptr);
    // No default set holds a deny- entry.
    for (const auto& [key, f] : catalogue().facilities())
        for (const auto& member : f.default_set.members) EXPECT_EQ(member.find("deny-"), std::string::npos) << key;
}

TEST(PermissionCatalogue, IrregularEntries) {
    // These three break the naming rule: allow-ask grants message, not a command called ask.
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
        SCOPED_TRACE(id);
        auto e = catalogue().expand(id, "dialog");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->allowed_commands, std::vector<std::string>{"message"});
    }
    // This entry grants URL patterns instead of a command, so its empty command list is expected.
    auto urls = catalogue().expand("allow-default-urls", "opener");
    ASSERT_TRUE(urls);
    EXPECT_TRUE(urls->allowed_commands.empty());
    ASSERT_EQ(urls->allowed_scope.size(), 4u);
    EXPECT_EQ(urls->allowed_scope[0], (nlohmann::json{{"url", "mailto:*"}}));
    EXPECT_EQ(urls->allowed_scope[3], (nlohmann::json{{"url", "https://*"}}));
    // With no deny twin, this entry makes the opener's count odd: three pairs and one single give
    // 7.
    EXPECT_EQ(catalogue().find_entry("opener", "deny-default-urls"), nullptr);
}

TEST(PermissionCatalogue, ReferencesAndExpansion) {
    // The split falls at the last colon, since the facility key may hold one itself; the second
    // argument counts only for a reference without a prefix, as in the next case.
    auto ref = split_permission_ref("core:path:default", "core");
    EXPECT_EQ(ref.facility, "core:path");
    EXPECT_EQ(ref.identifier, "default");
    auto bare = split_permission_ref("allow-open", "dialog");
    EXPECT_EQ(bare.facility, "dialog");
    // Lookup stays within the named facility: allow-ask exists, but under dialog.
    EXPECT_EQ(catalogue().find_entry("core:window", "allow-ask"), nullptr);
    EXPECT_FALSE(catalogue().expand("allow-ask", "core:window"));

    auto core = catalogue().expand("default", "core");
    ASSERT_TRUE(core);
    // The nine members of core's default set lead to the defaults of the nine core: facilities: 8
    // + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92.
    EXPECT_EQ(core->entries.size(), 92u);
    EXPECT_EQ(core->allowed_commands.size(), 92u);
    // An empty default set still expands to a value, unlike an unknown identifier, which gives
    // none.
    EXPECT_TRUE(catalogue().expand("default", "global-shortcut")->allowed_commands.empty());
    auto os = catalogue().expand("default", "os")->allowed_commands;
    // os has 16 entries, so 8 pairs, but 7 defaults; hostname is the command left out.
    EXPECT_EQ(std::count(os.begin(), os.end(), "hostname"), 0);
}

}  // namespace
}  // namespace tessel::shell
