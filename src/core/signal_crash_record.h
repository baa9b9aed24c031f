// A fatal signal's crash record, written from inside the signal handler with async-signal-safe calls only (fixed
// buffers, open/read/write, no allocation, no lock), and completed when the crash log is collected at the next start.
// Called by the panic hook's signal handler (write) and take_crash_reports (complete).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tessel {

// Loads what capturing frames needs once, outside any handler (the unwinder is loaded on first use).
void prepare_signal_crash_record();

// Appends one line to the crash log at `path` (a NUL-terminated path that outlives the call): the record's message
// ("panicked at <signal>:0:0:\nfatal signal SIGSEGV"), thread, time, version and the calling thread's raw frames as
// `frames` (each "module+0xoffset", or a bare address outside any file), in one write(2). Creates missing folders.
// When the log cannot be opened (no descriptor left), the line goes to `held`, the log's descriptor kept open from
// start (-1: none). Async-signal-safe; not reentrant (the handler lets one thread at a time in).
void write_signal_crash_record(const char* path, int signal, int held = -1);

// The signal's name as the record gives it ("SIGSEGV"), "signal" for one the hook does not handle.
const char* fatal_signal_name(int signal);

// The calling thread's name as crash records give it ("main", "<unnamed>"). Async-signal-safe.
const char* signal_thread_label();

// The calling thread's full name (its first 63 bytes) from a fixed array, empty if it was never named: safe to read
// in a signal handler. Kept by set_thread_name.
const char* current_thread_name_signal_safe();

// A record written by the handler becomes a full crash record: its `frames` are rendered as the backtrace text.
// Other records are left as they are.
void complete_signal_crash_record(nlohmann::json& record);

}  // namespace tessel
