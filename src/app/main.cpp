// Entry point of the qova-tessel executable: runs the desktop application, or with --headless the core alone
// (until SIGINT or SIGTERM), or with --version prints the version. TESSEL_AUDIO_BACKEND=virtual runs it on the
// virtual device layer.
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
    return tessel::run(argc, argv);
}
