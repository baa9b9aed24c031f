// The replaced calls: pthread_create goes to the C library's unless thread starts are failing; close always closes
// through the system call and reports the armed error once; fsync reports the armed error once instead of
// flushing; the codec calls go to their libraries unless failing.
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
std::atomic<int> next_fsync_error{0};
std::atomic<bool> codec_calls_fail{false};
std::atomic<void*> flac_finish_failed{nullptr};  // the stream encoder whose finish was failed last

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The next definition of `name` after this executable's, typed as `F`.
template <typename F>
F real_call(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace tessel::test {

void fail_thread_starts(bool fail) { thread_starts_fail.store(fail); }
void fail_next_close(int error) { next_close_error.store(error); }
void fail_next_fsync(int error) { next_fsync_error.store(error); }
void fail_codec_calls(bool fail) {
    flac_finish_failed.store(nullptr);
    codec_calls_fail.store(fail);
}

}  // namespace tessel::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (thread_starts_fail.load()) return EAGAIN;
    static const auto real = real_call<PthreadCreate>("pthread_create");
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

extern "C" int fsync(int fd) {
    if (const int error = next_fsync_error.exchange(0); error != 0) {
        errno = error;
        return -1;
    }
    return int(::syscall(SYS_fsync, fd));
}

// The codecs' own declarations are not needed: their handles are only passed through.
struct OpusEncoder;
struct lame_global_struct;

extern "C" int opus_encode_float(OpusEncoder* encoder, const float* pcm, int frame_size, unsigned char* data,
                                 int max_data_bytes) {
    if (codec_calls_fail.load()) return -3;  // OPUS_INTERNAL_ERROR
    using Encode = int (*)(OpusEncoder*, const float*, int, unsigned char*, int);
    static const auto real = real_call<Encode>("opus_encode_float");
    return real(encoder, pcm, frame_size, data, max_data_bytes);
}

extern "C" int lame_encode_flush(lame_global_struct* lame, unsigned char* buffer, int size) {
    if (codec_calls_fail.load()) return -3;
    using Flush = int (*)(lame_global_struct*, unsigned char*, int);
    static const auto real = real_call<Flush>("lame_encode_flush");
    return real(lame, buffer, size);
}

extern "C" int FLAC__stream_encoder_finish(void* encoder) {
    if (codec_calls_fail.load() && flac_finish_failed.exchange(encoder) != encoder) return 0;
    using Finish = int (*)(void*);
    static const auto real = real_call<Finish>("FLAC__stream_encoder_finish");
    return real(encoder);
}
