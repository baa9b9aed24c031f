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
#include <vector>

#include "app/command_core.h"
#include "app/setup_app.h"
#include "core/app_version.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "core/panic.h"
#include "platform/glib/glib_log_writer.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/process_memory.h"
#include "platform/gtk/web_process_collector.h"
#include "platform/x11/display_loss.h"
#include "shell/shell_config.h"
#include "shell/autostart.h"
#include "shell/info_facilities.h"
#include "shell/invoke_router.h"
#include "shell/store_facility.h"
#include "shell/updater_facility.h"
#include "update/install_layout.h"
#include "update/install_trial.h"

namespace tessel {

namespace {

constexpr const char* AUDIO_BACKEND_ENV = "TESSEL_AUDIO_BACKEND";
// Serves the front-end from this folder instead of the built one (developers, tests).
constexpr const char* FRONTEND_DIR_ENV = "TESSEL_FRONTEND_DIR";
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// Written to by the stop signals' handler, read by the headless run.
int stop_pipe[2] = {-1, -1};

// The byte written is the signal's number, so the run can say which signal ended it.
void on_stop_signal(int signal) {
    const int saved = errno;
    const char stop = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(stop_pipe[1], &stop, 1);
    errno = saved;
}

std::string_view stop_signal_name(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "a signal";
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

std::filesystem::path own_program() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// The user's install layout, as the per-user installer and the desktop entry know it.
std::optional<update::InstallLayout> user_layout() {
    auto data = shell::default_data_folder();
    if (!data) return std::nullopt;
    return update::InstallLayout(std::filesystem::path(*data) / "install");
}

int install_from(const std::filesystem::path& tree) {
    std::error_code ec;
    const auto program = own_program();
    if (!std::filesystem::equivalent(tree / "bin" / "qova-tessel", program, ec)) {
        std::fprintf(stderr, "qova-tessel: %s does not hold this program\n", tree.c_str());
        return 1;
    }
    auto layout = user_layout();
    if (!layout) {
        std::fprintf(stderr, "qova-tessel: HOME or XDG_DATA_HOME must name the folder to install in\n");
        return 1;
    }
    // Run from a version folder of the same layout, the program's own version is one the user may be running.
    std::optional<std::string> running;
    if (auto own = update::InstallLayout::of_program(program); own && std::filesystem::equivalent(own->root(), layout->root(), ec))
        running = update::InstallLayout::version_of_program(program);
    auto installed = layout->install_copy(tree, std::string(APP_VERSION), running);
    if (!installed) {
        std::fprintf(stderr, "qova-tessel: %s\n", installed.error().text.c_str());
        return 1;
    }
    std::printf("%s\n", installed->c_str());
    return 0;
}

// The version that could not start is not offered again by the page's check at launch (as if the user had skipped
// it); a check the user asks for still offers it.
void skip_at_launch(const std::string& version) {
    auto data = shell::default_data_folder();
    if (!data) return;
    auto prefs = shell::open_store_file(std::make_shared<shell::StoreFacility>(*data), "updater_prefs.json");
    if (!prefs) return;
    (*prefs)->set("skippedVersion", version);
    if (auto saved = (*prefs)->save(); !saved)
        log::warn("qova_tessel_lib::update", "skipped version not saved", {log::display("reason", saved.error())});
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

std::optional<int> start_modes(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--install-from") return install_from(argv[2]);
    // The trial's own program, started by a watching start: it runs as usual (and confirms once its window is up).
    if (std::getenv(update::TRIAL_CHILD_ENV)) {
        ::unsetenv(update::TRIAL_CHILD_ENV);
        return std::nullopt;
    }
    const auto program = own_program();
    const auto layout = update::InstallLayout::of_program(program);
    if (!layout) return std::nullopt;
    log::install();
    update::TrialWatch watch;
    for (int i = 1; i < argc; ++i) watch.arguments.emplace_back(argv[i]);
    if (auto folder = default_log_folder()) watch.crash_log = (std::filesystem::path(*folder) / CRASH_LOG_FILE).string();
    const auto outcome = update::watch_trial_start(*layout, update::InstallLayout::version_of_program(program), watch);
    switch (outcome.kind) {
        case update::TrialOutcome::NoTrial: return std::nullopt;
        case update::TrialOutcome::Confirmed: return outcome.exit_code;
        case update::TrialOutcome::RolledBack: {
            skip_at_launch(outcome.version);
            std::vector<std::string> args{outcome.program.string()};
            args.insert(args.end(), watch.arguments.begin(), watch.arguments.end());
            std::vector<char*> argv_good;
            for (auto& arg : args) argv_good.push_back(arg.data());
            argv_good.push_back(nullptr);
            std::fflush(stdout);
            std::fflush(stderr);
            ::execv(argv_good[0], argv_good.data());
            std::fprintf(stderr, "qova-tessel: cannot start %s: %s\n", argv_good[0], std::strerror(errno));
            return 1;
        }
    }
    return std::nullopt;
}

int run(int argc, char** argv, TestServices services) {
    gtk::leave_web_collections_to_allocation();  // the environment is changed before any other thread runs
    gtk::limit_allocator_arenas();
    install_panic_hook();
    log::install();
    install_glib_log_writer();  // GTK's and WebKit's messages join ours
    // An installed copy tells a rollback of the start before, and confirms its version once its window is up.
    const auto program = own_program();
    const auto layout = update::InstallLayout::of_program(program);
    std::function<void()> main_shown;
    if (layout) {
        update::report_rollback(*layout);
        main_shown = [layout = *layout, version = update::InstallLayout::version_of_program(program)] {
            update::confirm_start(layout, version);
        };
    }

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
    auto run_blocking = [&pool = core.context().executor().blocking()](std::function<void()> job) {
        pool.submit(std::move(job));
    };
    store->register_commands(facilities, run_blocking);
    // An installed copy starts at login through "current", so the entry outlives the versions updates replace.
    const std::string login_program = layout            ? layout->current_program().string()
                                      : !program.empty() ? program.string()
                                                         : std::string("qova-tessel");
    shell::Autostart autostart(shell::default_autostart_folder(), login_program,
                               config.identity.product_name);
    autostart.register_commands(facilities);
    shell::register_os_facility(facilities);
    shell::register_app_facility(facilities, config.identity);
    shell::register_updater_facility(facilities, core.context().updates(), run_blocking, core.app());

    auto desktop = make_gtk_shell({&config, &facilities, store.get(), *data_folder, loop});
    shell::InvokeRouter router(config.authority, facilities, &core.dispatcher(), core.app());
    desktop->set_router(&router);
    core.events().add_sink(desktop);

    // The display going away ends the process from inside Xlib: the recordings are finished first, as at a quit.
    x11::on_display_lost([&context = core.context()] {
        log::warn("qova_tessel_lib", "application ending", {log::display("reason", "display connection lost")});
        if (!context.stop_pipeline()) log::warn("qova_tessel_lib", "pipeline did not stop before exit");
    });
    int status = desktop->run([&] { return setup_app(desktop, loop, config, core.app(), main_shown); });
    core.events().remove_sink(desktop.get());
    const bool stopped = core.context().shut_down();
    x11::on_display_lost(nullptr);  // the context goes next
    if (!stopped) {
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
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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
    log::info("qova_tessel_lib", "application ending", {log::display("reason", stop_signal_name(received))});
    return 0;
}

}  // namespace tessel
