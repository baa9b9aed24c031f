// See run.h.
#include "app/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "app/command_core.h"
#include "app/setup_app.h"
#include "core/app_version.h"
#include "core/log.h"
#include "core/panic.h"
#include "platform/glib/glib_log_writer.h"
#include "platform/gtk/gtk_shell.h"
#include "shell/shell_config.h"
#include "shell/autostart.h"
#include "shell/info_facilities.h"
#include "shell/invoke_router.h"
#include "shell/store_facility.h"
#include "shell/updater_facility.h"
#include "update/install_layout.h"

namespace tessel {

namespace {

constexpr const char* AUDIO_BACKEND_ENV = "TESSEL_AUDIO_BACKEND";
// Serves the front-end from this folder instead of the built one (developers, tests).
constexpr const char* FRONTEND_DIR_ENV = "TESSEL_FRONTEND_DIR";
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Written to by the stop signals' handler, read by the headless run.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(stop_pipe[1], &stop, 1);
    errno = saved;
}

bool virtual_backend() {
    const char* backend = std::getenv(AUDIO_BACKEND_ENV);
    return backend && std::string_view(backend) == "virtual";
}

std::shared_ptr<const shell::AssetSource> frontend_source() {
    const char* dir = std::getenv(FRONTEND_DIR_ENV);
    if (dir && *dir) return shell::make_directory_asset_source(dir);
    return shell::make_embedded_asset_source();
}

// Builds the compiled configuration on a thread with an 8 MiB stack and waits for it.
shell::ShellConfig build_config_on_big_stack(std::shared_ptr<const shell::AssetSource> assets) {
    struct Job {
        std::shared_ptr<const shell::AssetSource> assets;
        std::optional<shell::ShellConfig> config;
        std::string failure;
    } job{std::move(assets), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                j->config = shell::generate_context(j->assets);
            } catch (const std::exception& e) {
                j->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n", job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.config);
}

// One instance per user: the lock is held for the life of the process (closed on exec, so a restart can take it).
bool take_instance_lock(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    int fd = ::open((folder + "/.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock possible: do not refuse to start
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

int run(int argc, char** argv, TestServices services) {
    install_panic_hook();
    log::install();
    install_glib_log_writer();  // GTK's and WebKit's messages join ours

    std::string display_error;
    if (!gtk::open_display(argc, argv, display_error)) {
        std::fprintf(stderr, "%s\n", display_error.c_str());
        return 1;
    }
    auto data_folder = shell::default_data_folder();
    if (!data_folder) {
        std::fprintf(stderr, "Qova Tessel needs HOME or XDG_DATA_HOME to keep its files\n");
        return 1;
    }
    if (!take_instance_lock(*data_folder)) {
        if (gtk::activate_running_instance(std::string(APP_IDENTIFIER))) return 0;
        std::fprintf(stderr, "Qova Tessel is already running\n");
        return 1;
    }

    // The context's store facility holds the page's files and the account's "tessel-auth.json"; the desktop's loop
    // is the one the window runs.
    AppContextOptions options;
    options.audio_backend = virtual_backend() ? AudioBackend::Virtual : AudioBackend::Pulse;
    options.main_loop = MainLoopKind::Desktop;
    options.data_folder = data_folder;
    options.updater_config = std::move(services.updater_config);
    options.signaling = std::move(services.signaling);
    CommandCore core(std::move(options));
    auto store = core.context().store();
    auto loop = core.context().main_loop();

    auto config = build_config_on_big_stack(frontend_source());

    shell::FacilityRegistry facilities;
    store->register_commands(facilities);
    char exe[4096] = {};
    auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // An installed copy starts at login through "current", so the entry outlives the versions updates replace.
    shell::Autostart autostart(shell::default_autostart_folder(),
                               n > 0 ? update::program_to_restart(exe).string() : "qova-tessel",
                               config.identity.product_name);
    autostart.register_commands(facilities);
    shell::register_os_facility(facilities);
    shell::register_app_facility(facilities, config.identity);
    shell::register_updater_facility(
        facilities, core.context().updates(),
        [&pool = core.context().executor().blocking()](std::function<void()> job) { pool.submit(std::move(job)); },
        core.app());

    auto desktop = make_gtk_shell({&config, &facilities, store.get(), *data_folder, loop});
    shell::InvokeRouter router(config.authority, facilities, &core.dispatcher(), core.app());
    desktop->set_router(&router);
    core.events().add_sink(desktop);

    int status = desktop->run([&] { return setup_app(desktop, loop, config, core.app()); });
    core.events().remove_sink(desktop.get());
    if (!core.context().shut_down()) {
        // The audio thread is still busy (a start that timed out, say): taking the core down would wait for it.
        log::warn("qova_tessel_lib", "pipeline did not stop before exit");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

int run_headless() {
    // Threads started before this point (the web engine's library starts one while it loads) do not block the stop
    // signals, and a signal the kernel hands one of them would end the process at once: a handler takes it in
    // whichever thread it reaches and wakes this one through a pipe. Threads started from here on block them.
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        std::perror("qova-tessel: cannot make the stop pipe");
        return 1;
    }
    struct sigaction on_stop {};
    on_stop.sa_handler = on_stop_signal;
    sigemptyset(&on_stop.sa_mask);
    on_stop.sa_flags = SA_RESTART;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal : {SIGINT, SIGTERM}) {
        ::sigaction(signal, &on_stop, nullptr);
        sigaddset(&stop_signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    AppContextOptions options;
    if (virtual_backend()) {
        options.audio_backend = AudioBackend::Virtual;
        options.realtime_broker = false;  // nothing on the virtual layer runs against a real device deadline
    }
    // Plug-in instances live on a main loop: without a window, on one of the context's own.
    options.main_loop = MainLoopKind::PluginThread;
    log::install();
    install_glib_log_writer();
    AppContext context(options);
    log::info("qova_tessel_lib", "app started");
    std::puts("Qova Tessel runs headless until interrupted.");
    std::fflush(stdout);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    char received = 0;
    while (::read(stop_pipe[0], &received, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace tessel
