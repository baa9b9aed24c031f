// The one version: the front-end's package.json and its lock file carry the version the program was built with
// (scripts/build-ui writes them from the top CMakeLists.txt), so the page and the shell never name two versions.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_version.h"

namespace tessel {
namespace {

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    return nlohmann::json::parse(in, nullptr, false);
}

TEST(AppVersion, TheFrontEndPackageCarriesTheProgramsVersion) {
    EXPECT_FALSE(APP_VERSION.empty());
    const auto package = read_json(std::string(TESSEL_UI_DIR) + "/package.json");
    const auto lock = read_json(std::string(TESSEL_UI_DIR) + "/package-lock.json");
    EXPECT_EQ(package.value("version", ""), APP_VERSION) << "ui/package.json";
    EXPECT_EQ(lock.value("version", ""), APP_VERSION) << "ui/package-lock.json";
    EXPECT_EQ(lock["packages"][""].value("version", ""), APP_VERSION) << "ui/package-lock.json (root package)";
}

}  // namespace
}  // namespace tessel
