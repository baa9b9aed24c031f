// Entry point of the qova-tessel executable: runs the desktop application, or with --headless the core alone
// (until SIGINT, SIGTERM or SIGHUP), or with --version prints the version, or with --install-from TREE installs
// TREE for the user (the per-user installer's step); an installed copy whose new version is on trial watches its
// starts first. TESSEL_AUDIO_BACKEND=virtual runs it on the virtual device layer.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/run.h"
#include "core/app_version.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--headless") return tessel::run_headless();
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("qova-tessel %s\n", std::string(tessel::APP_VERSION).c_str());
        return 0;
    }
    if (auto done = tessel::start_modes(argc, argv)) return *done;
    return tessel::run(argc, argv);
}
