// Entry point of the qova-tessel executable: builds the application context and, until the desktop shell exists,
// runs headless until SIGINT or SIGTERM. TESSEL_AUDIO_BACKEND=virtual runs it on the virtual device layer.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_context.h"
#include "core/log.h"

namespace {

constexpr const char* AUDIO_BACKEND_ENV = "TESSEL_AUDIO_BACKEND";

tessel::AppContextOptions options_from_environment() {
    tessel::AppContextOptions options;
    const char* backend = std::getenv(AUDIO_BACKEND_ENV);
    if (backend && std::string_view(backend) == "virtual") {
        options.audio_backend = tessel::AudioBackend::Virtual;
        options.realtime_broker = false;  // nothing on the virtual layer runs against a real device deadline
    }
    return options;
}

}  // namespace

int main() {
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tessel::AppContext context(options_from_environment());
    tessel::log::info("qova_tessel_lib", "app started");
    std::puts("Qova Tessel: the desktop shell is not built yet; the core runs headless until interrupted.");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
