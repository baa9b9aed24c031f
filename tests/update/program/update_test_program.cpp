// A test build of the application for the update run in the real window: the real program (the same libraries
// and start-up as bin/qova-tessel) with its version fixed when it is built (TESSEL_TEST_APP_VERSION: this object's
// APP_VERSION stands in for the core library's) and its updater pointed at the feed, CA and archive key the test
// makes, named by TESSEL_TEST_UPDATE_FEED, TESSEL_TEST_UPDATE_CA and TESSEL_TEST_UPDATE_KEY (base64 of a minisign
// public key file), and its release notes at the releases endpoint TESSEL_TEST_UPDATE_RELEASES. Only these test
// programs read those variables, and they are never installed; the shipped program has no code that reads them:
// its updater knows only the compiled feed, key and releases endpoint. A build with TESSEL_TEST_EXIT_AT_START (qova-tessel-update-broken) tells its
// version and installs like the others but ends at once when it is started (noting the start in the file
// TESSEL_TEST_START_LOG names): a release that cannot start.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/run.h"
#include "core/app_version.h"
#include "update/install_trial.h"

namespace tessel {
extern const std::string_view APP_VERSION = TESSEL_TEST_APP_VERSION;
}  // namespace tessel

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

tessel::update::UpdaterConfig test_feed_config() {
    auto config = tessel::update::compiled_updater_config();
    config.settings = {{variable("TESSEL_TEST_UPDATE_FEED")}, variable("TESSEL_TEST_UPDATE_KEY"),
                       variable("TESSEL_TEST_UPDATE_RELEASES")};
    config.tls.extra_ca_file = variable("TESSEL_TEST_UPDATE_CA");
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("qova-tessel %s\n", std::string(tessel::APP_VERSION).c_str());
        return 0;
    }
    [[maybe_unused]] const bool watched = !variable(tessel::update::TRIAL_CHILD_ENV).empty();
    if (auto done = tessel::start_modes(argc, argv)) return *done;
#ifdef TESSEL_TEST_EXIT_AT_START
    // Each start is noted in the file TESSEL_TEST_START_LOG names, with the marker of a watched start.
    if (FILE* starts = std::fopen(variable("TESSEL_TEST_START_LOG").c_str(), "a")) {
        std::fprintf(starts, "%s started%s\n", std::string(tessel::APP_VERSION).c_str(),
                     watched ? " (watched)" : "");
        std::fclose(starts);
    }
    return 3;
#endif
    return tessel::run(argc, argv, {.updater_config = test_feed_config});
}
