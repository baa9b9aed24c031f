// Default options and suppressions of the sanitizer builds, linked into every test executable of an asan or tsan
// build (cmake/Tessel.cmake), so a test binary run by hand behaves as under ctest. Options in the environment win.
//
// Suppressions name only libraries that are not built with the sanitizer, and one frame of Boost whose ordering the
// sanitizer cannot see; our own code must run clean. Each is weak, so a suite that needs its own (the real-time
// broker's over GLib's threads) defines it in its test file.

extern "C" {

[[gnu::weak]] const char* __asan_default_options() {
    return "abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1";
}

[[gnu::weak]] const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

[[gnu::weak]] const char* __lsan_default_suppressions() { return ""; }

[[gnu::weak]] const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

// A type-erased executor too large to sit inside any_io_executor (a strand over one) is shared by its copies
// through a reference count: each drop is a release decrement, and the drop that reaches zero issues an acquire
// fence before it frees the executor. ThreadSanitizer does not model standalone fences (GCC warns "not supported
// with -fsanitize=thread" at that line), so a last drop on one thread after another thread's drop reads as a race
// between the other's decrement and the free. Only that destructor is named; ExecutorCopies in the async suite
// shows the report.
[[gnu::weak]] const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}

}  // extern "C"
