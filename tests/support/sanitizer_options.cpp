// Default options and suppressions of the sanitizer builds, linked into every test executable of an asan or tsan
// build (cmake/Tessel.cmake), so a test binary run by hand behaves as under ctest. Options in the environment win.
//
// Suppressions name only libraries that are not built with the sanitizer; our own code must run clean. Each is weak,
// so a suite that needs its own (the real-time broker's over GLib's threads) defines it in its test file.

extern "C" {

[[gnu::weak]] const char* __asan_default_options() {
    return "abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1";
}

[[gnu::weak]] const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

[[gnu::weak]] const char* __lsan_default_suppressions() { return ""; }

[[gnu::weak]] const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

[[gnu::weak]] const char* __tsan_default_suppressions() { return ""; }

}  // extern "C"
