// The panic hook: builds the crash record (backtrace, message, thread, time, version), appends it to the crash log,
// emits "error://panic" and hands over to the previous handler; std::terminate is routed here. Fatal signals get a
// handler of their own that does only async-signal-safe work (see signal_crash_record.h).
// Installed by start-up (and by tessel-cmd); raised by panic(), the command dispatcher and the executors.
#include "core/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include <boost/stacktrace.hpp>

#include "core/app_version.h"
#include "core/crash_log.h"
#include "core/signal_crash_record.h"
#include "core/thread_name.h"

namespace tessel {

namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool IN_PANIC_HOOK = false;

std::atomic<const std::string*> CRASH_LOG_PATH{nullptr};
// The crash log's descriptor, open from set_crash_log_path on; its number never changes (reopen_crash_log puts the
// new file under it), so a handler that read it never writes to another file.
std::atomic<int> CRASH_LOG_FD{-1};
std::mutex CRASH_LOG_FD_LOCK;
std::atomic<const AppHandle*> APP_HANDLE{nullptr};
std::once_flag INSTALLED;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

constexpr std::array FATAL_SIGNALS{SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL, SIGTRAP};
struct sigaction PREVIOUS_ACTIONS[FATAL_SIGNALS.size()];

std::string thread_label() {
    const std::string& name = current_thread_name();
    if (!name.empty()) return name;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    return "<unnamed>";
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The previous handler of a panic: what the default one does, a line on standard error.
void previous_handler(const PanicInfo& info, const std::string& thread) {
    const std::string line = "thread '" + thread + "' " + panic_message(info) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void run_hook(const PanicInfo& info) {
    const std::string thread = thread_label();
    if (IN_PANIC_HOOK) {
        previous_handler(info, thread);
        return;
    }
    IN_PANIC_HOOK = true;
    try {
        const CrashRecord record = make_crash_record(info);
        const nlohmann::ordered_json json = to_json(record);
        if (const std::string* path = CRASH_LOG_PATH.load(std::memory_order_acquire)) {
            const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (!append_crash_line(*path, text)) {
                // No descriptor for a fresh open: the kept one.
                if (const int held = CRASH_LOG_FD.load(std::memory_order_acquire); held >= 0) {
                    const std::string line = text + "\n";
                    (void)!::write(held, line.data(), line.size());
                }
            }
        }
        if (const AppHandle* app = APP_HANDLE.load(std::memory_order_acquire)) app->emit("error://panic", json);
    } catch (...) {
        // A failure inside the hook is ignored: the previous handler still runs.
    }
    previous_handler(info, thread);
    IN_PANIC_HOOK = false;
}

void on_terminate() {
    std::optional<std::string> text;
    bool recorded = false;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Panic&) {
            recorded = true;  // the hook ran when it was raised
        } catch (const std::exception& e) {
            text = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            text = "uncaught exception of unknown type";
        }
    } else {
        text = "std::terminate called";
    }
    if (!recorded) run_hook(PanicInfo{text, PanicLocation{"<terminate>", 0, 0}});
    IN_PANIC_HOOK = true;  // the abort that follows is this panic, not another one
    if (PREVIOUS_TERMINATE != nullptr) PREVIOUS_TERMINATE();
    std::abort();
}

// Set while this thread handles a fatal signal: a fault inside the handler, or a handler further down that chains
// back to ours (a plug-in's, installed after ours and re-wrapped by reinstall_panic_signal_handlers), ends in the
// default action at once. Initial-exec storage, so reading it in a handler never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool IN_SIGNAL_CHAIN = false;

// How long the handler may take before the process is ended whatever it is doing (a previous handler that hangs).
constexpr unsigned SIGNAL_HANDLER_DEADLINE_S = 1;

// `signal` back to its default action and unblocked on this thread.
void restore_default(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

// Ends the process with `signal`'s default action (a core dump where the system keeps one).
[[noreturn]] void default_action(int signal) {
    restore_default(signal);
    ::raise(signal);
    ::_exit(128 + signal);
}

// From here on the process ends within the deadline, by SIGALRM's default action.
void arm_deadline() {
    restore_default(SIGALRM);
    ::alarm(SIGNAL_HANDLER_DEADLINE_S);
}

// Only async-signal-safe work happens here: the interrupted code may hold the allocator's or any other lock. The
// record goes to the crash log with its raw frames and is completed at the next start; no event is emitted.
void on_fatal_signal(int signal, siginfo_t* siginfo, void* context) {
    if (IN_SIGNAL_CHAIN) default_action(signal);
    IN_SIGNAL_CHAIN = true;
    arm_deadline();
    // One thread records; another one faulting meanwhile waits for the process to end.
    static std::atomic_flag recording = ATOMIC_FLAG_INIT;
    if (recording.test_and_set(std::memory_order_acq_rel)) {
        for (;;) ::pause();
    }
    // A signal raised while the hook records a panic on this thread (the abort after std::terminate) is that panic.
    if (!IN_PANIC_HOOK) {
        if (const std::string* path = CRASH_LOG_PATH.load(std::memory_order_acquire))
            write_signal_crash_record(path->c_str(), signal, CRASH_LOG_FD.load(std::memory_order_acquire));
        // What the previous handler of a panic prints, from pieces: "thread '<name>' panicked at ...".
        for (const char* piece : {"thread '", signal_thread_label(), "' panicked at <signal>:0:0:\nfatal signal ",
                                  fatal_signal_name(signal), "\n"})
            (void)!::write(STDERR_FILENO, piece, std::strlen(piece));
    }
    std::size_t index = 0;
    while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index] != signal) ++index;
    if (index < FATAL_SIGNALS.size()) {
        const struct sigaction& previous = PREVIOUS_ACTIONS[index];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, siginfo, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
            previous.sa_handler(signal);
        }
    }
    default_action(signal);
}

struct sigaction our_action() {
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return action;
}

void install_signal_handlers() {
    // An alternate stack lets the handler run after a stack overflow of the main thread.
    static std::array<char, 64 * 1024> alternate_stack;
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);
    const struct sigaction action = our_action();
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) ::sigaction(FATAL_SIGNALS[i], &action, &PREVIOUS_ACTIONS[i]);
}

std::atomic<bool> HOOK_INSTALLED{false};
std::mutex REINSTALL_LOCK;

}  // namespace

nlohmann::ordered_json to_json(const CrashRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["backtrace"] = record.backtrace;
    out["message"] = record.message;
    out["thread"] = record.thread;
    out["ts"] = record.ts;
    out["version"] = record.version;
    return out;
}

// Source paths as the project names them ("src/commands/...") rather than where its build folder happens to be: the
// build maps the checkout's own prefix away (cmake/Tessel.cmake), and the "../" a compile relative to the build
// folder writes go here.
static std::string project_path(const std::string& file) {
    std::string_view path = file;
    while (path.substr(0, 3) == "../" || path.substr(0, 2) == "./") path.remove_prefix(path[1] == '/' ? 2 : 3);
    return std::string(path);
}

std::string panic_message(const PanicInfo& info) {
    std::string out = "panicked at " + project_path(info.location.file) + ":" + std::to_string(info.location.line) + ":" +
                      std::to_string(info.location.column) + ":";
    if (info.text) out += "\n" + *info.text;
    return out;
}

CrashRecord make_crash_record(const PanicInfo& info) {
    CrashRecord record;
    record.backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    record.message = panic_message(info);
    record.thread = thread_label();
    record.ts = now_ms();
    record.version = std::string(APP_VERSION);
    return record;
}

void report_panic(const PanicInfo& info) { run_hook(info); }

void panic(std::string_view text, SourceSpot where) {
    report_panic(PanicInfo{std::string(text), PanicLocation{where.file_name(), where.line(), where.column()}});
    throw Panic(std::string(text));
}

void install_panic_hook() {
    std::call_once(INSTALLED, [] {
        PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
        prepare_signal_crash_record();
        install_signal_handlers();
        HOOK_INSTALLED.store(true, std::memory_order_release);
    });
}

void reinstall_panic_signal_handlers() {
    if (!HOOK_INSTALLED.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(REINSTALL_LOCK);
    const struct sigaction ours = our_action();
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        struct sigaction current{};
        if (::sigaction(FATAL_SIGNALS[i], nullptr, &current) != 0) continue;
        const bool still_ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal;
        if (still_ours) continue;
        // Whoever replaced ours runs after the hook, as the previous handler did.
        ::sigaction(FATAL_SIGNALS[i], &ours, &PREVIOUS_ACTIONS[i]);
    }
}

void set_crash_log_path(std::string path) {
    const std::string* expected = nullptr;
    auto* value = new std::string(std::move(path));  // lives as long as the process
    if (!CRASH_LOG_PATH.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
        delete value;
        return;
    }
    reopen_crash_log();
}

void reopen_crash_log() {
    const std::string* path = CRASH_LOG_PATH.load(std::memory_order_acquire);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ignored);
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::lock_guard hold(CRASH_LOG_FD_LOCK);
    const int held = CRASH_LOG_FD.load(std::memory_order_acquire);
    if (held < 0) {
        CRASH_LOG_FD.store(fd, std::memory_order_release);
        return;
    }
    // The new file under the old number, in one step.
    if (::dup3(fd, held, O_CLOEXEC) < 0) {
        ::close(fd);
        return;
    }
    ::close(fd);
}

std::optional<std::string> crash_log_path() {
    if (const std::string* path = CRASH_LOG_PATH.load(std::memory_order_acquire)) return *path;
    return std::nullopt;
}

void set_panic_app_handle(AppHandle app) {
    const AppHandle* expected = nullptr;
    auto* value = new AppHandle(std::move(app));  // lives as long as the process
    if (!APP_HANDLE.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) delete value;
}

}  // namespace tessel
