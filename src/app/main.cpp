// Entry point of the qova-tessel executable: runs the desktop application, or with --headless the core alone
// (until SIGINT or SIGTERM). TESSEL_AUDIO_BACKEND=virtual runs it on the virtual device layer.
#include <string_view>

#include "app/run.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--headless") return tessel::run_headless();
    return tessel::run(argc, argv);
}
