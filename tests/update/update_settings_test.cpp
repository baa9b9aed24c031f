// The compiled update settings: one feed on the maker's service, and their JSON form as the updater's entry of the
// facility settings.
#include <gtest/gtest.h>

#include "update/update_settings.h"

namespace tessel::update {
namespace {

TEST(UpdateSettings, OneFeedOnTheServiceAndTheBuildsKey) {
    auto settings = compiled_update_settings();
    ASSERT_EQ(settings.endpoints.size(), 1u);
    EXPECT_EQ(settings.endpoints[0], service_origin() + "/v1/feed/tessel/latest.json");
    EXPECT_EQ(service_origin().rfind("https://", 0), 0u);
    EXPECT_EQ(settings.releases.rfind("https://", 0), 0u);
    EXPECT_EQ(to_json(UpdateSettings{{"https://u.example/feed.json"}, "a2V5", "https://code.example/releases"}).dump(),
              R"({"endpoints":["https://u.example/feed.json"],"pubkey":"a2V5"})");
}

}  // namespace
}  // namespace tessel::update
