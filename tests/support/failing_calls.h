// Makes chosen system and library calls fail on request, so tests can show how the code reports failures that a
// healthy machine never gives: a thread that cannot be created, a file whose close reports an error, a codec that
// refuses the last frames of a recording.
// Linking tessel_failing_calls replaces pthread_create, close, fsync, opus_encode_float, lame_encode_flush and
// FLAC__stream_encoder_finish for the whole test executable; unarmed, each calls the real one.
#pragma once

namespace tessel::test {

// While set, every pthread_create fails with EAGAIN (std::thread then throws std::system_error).
void fail_thread_starts(bool fail);

// The next close() on this process closes the descriptor and then reports `error` (an errno value such as EIO),
// as a network file system does when data could not be written back.
void fail_next_close(int error);

// The next fsync() on this process reports `error` (such as EIO) without flushing, as a failing disk does.
void fail_next_fsync(int error);

// While set, the encoders' codec calls fail: opus_encode_float with OPUS_INTERNAL_ERROR (-3), lame_encode_flush
// with -3 (LAME's invalid-state code) and FLAC__stream_encoder_finish with false, once per stream encoder (the call
// its deletion makes goes through and only frees it).
void fail_codec_calls(bool fail);

}  // namespace tessel::test
