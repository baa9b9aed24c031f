// Panics: the program's fatal errors (a broken invariant, an explicit request, an exception that escaped a task, a
// fatal signal, std::terminate) and the one process-wide hook that records each as a crash record in the crash log
// and announces it as "error://panic". Installed first at start-up; raised from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/source_spot.h"

namespace tessel {

struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// What the hook is given: the panic's text (none for a panic without one) and where it was raised.
struct PanicInfo {
    std::optional<std::string> text;
    PanicLocation location;
};

// One crash, members in alphabetical order as the crash log writes them.
struct CrashRecord {
    std::string backtrace;
    std::string message;
    std::string thread;
    std::uint64_t ts = 0;
    std::string version;
};

nlohmann::ordered_json to_json(const CrashRecord& record);

// "panicked at {file}:{line}:{column}:\n{text}", or the location alone (with its final colon) when there is no text.
std::string panic_message(const PanicInfo& info);

// Thrown once the hook has run, so the panicking task unwinds; whoever catches it knows it was recorded.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

// Raises a panic on the calling thread: runs the hook, then throws Panic.
[[noreturn]] void panic(std::string_view text, SourceSpot where = SourceSpot::current());

// Runs the hook for a panic that was raised another way (an exception caught at a task boundary, a signal).
void report_panic(const PanicInfo& info);

// Installs the hook for the life of the process: std::terminate reaches it, and the fatal signals SIGSEGV, SIGABRT,
// SIGFPE, SIGBUS, SIGILL and SIGTRAP reach a handler that appends a record with the raw frames (completed at the next
// start, no event), hands over to the handler installed before and then to the default action, within a second
// whatever that handler does. A second call changes nothing.
void install_panic_hook();

// Puts the hook's signal handlers back where loaded native code (a plug-in) replaced them; the replacement becomes
// the handler the hook chains to. Nothing happens before install_panic_hook.
void reinstall_panic_signal_handlers();

// The crash log the hook appends to (set once, by the setup step); panics before that are not written. The log is
// also opened then and kept open, so a process that dies for want of descriptors still leaves its record (each
// record is appended through a fresh open of the path while one can be made).
void set_crash_log_path(std::string path);
std::optional<std::string> crash_log_path();
// Opens the kept descriptor again, on the file now at the path: after the log was collected (and so removed).
void reopen_crash_log();

// The handle through which the hook emits "error://panic" (set once, when the application is up).
void set_panic_app_handle(AppHandle app);

// The record the hook writes for `info` on the calling thread now (backtrace of the calling thread).
CrashRecord make_crash_record(const PanicInfo& info);

}  // namespace tessel
