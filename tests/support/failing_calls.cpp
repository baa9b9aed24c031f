// The replaced calls: pthread_create goes to the C library's unless thread starts are failing; close always closes
// through the system call and reports the armed error once.
#include "support/failing_calls.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> thread_starts_fail{false};
std::atomic<int> next_close_error{0};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

namespace tessel::test {

void fail_thread_starts(bool fail) { thread_starts_fail.store(fail); }
void fail_next_close(int error) { next_close_error.store(error); }

}  // namespace tessel::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (thread_starts_fail.load()) return EAGAIN;
    static const auto real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

extern "C" int close(int fd) {
    const long result = ::syscall(SYS_close, fd);
    if (result != 0) return -1;
    if (const int error = next_close_error.exchange(0); error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}
