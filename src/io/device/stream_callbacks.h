// The callbacks a device stream calls: one for data (on the layer's stream thread, real-time) and one for stream
// errors. Implemented by input streams, the speaker, the cue player and tests; owned by the stream.
#pragma once

#include "io/device/device_error.h"
#include "io/device/sample_format.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace tessel {

// One block of interleaved samples the device captured, in the stream's sample format.
struct InputBuffer {
    const void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    template <typename T>
    const T* as() const { return static_cast<const T*>(data); }
};

// One block of interleaved samples the device wants, in the stream's sample format; the callback fills it all.
struct OutputBuffer {
    void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    template <typename T>
    T* as() const { return static_cast<T*>(data); }
};

class InputCallbacks {
public:
    virtual ~InputCallbacks() = default;
    // real-time: called on the layer's stream thread; must not block, lock, allocate or log.
    virtual void on_input(const InputBuffer& buffer) = 0;
    virtual void on_stream_error(const DeviceError& error) = 0;
};

class OutputCallbacks {
public:
    virtual ~OutputCallbacks() = default;
    // real-time: called on the layer's stream thread; must not block, lock, allocate or log.
    virtual void on_output(OutputBuffer& buffer) = 0;
    virtual void on_stream_error(const DeviceError& error) = 0;
};

namespace detail {
template <typename Data, typename Error>
class InputCallbacksOf final : public InputCallbacks {
public:
    InputCallbacksOf(Data data, Error error) : data_(std::move(data)), error_(std::move(error)) {}
    void on_input(const InputBuffer& buffer) override { data_(buffer); }
    void on_stream_error(const DeviceError& error) override { error_(error); }

private:
    Data data_;
    Error error_;
};

template <typename Data, typename Error>
class OutputCallbacksOf final : public OutputCallbacks {
public:
    OutputCallbacksOf(Data data, Error error) : data_(std::move(data)), error_(std::move(error)) {}
    void on_output(OutputBuffer& buffer) override { data_(buffer); }
    void on_stream_error(const DeviceError& error) override { error_(error); }

private:
    Data data_;
    Error error_;
};
}  // namespace detail

// Callbacks from two callables (move-only ones too): data(const InputBuffer&), error(const DeviceError&).
template <typename Data, typename Error>
std::unique_ptr<InputCallbacks> make_input_callbacks(Data data, Error error) {
    return std::make_unique<detail::InputCallbacksOf<Data, Error>>(std::move(data), std::move(error));
}
// Callbacks from two callables: data(OutputBuffer&), error(const DeviceError&).
template <typename Data, typename Error>
std::unique_ptr<OutputCallbacks> make_output_callbacks(Data data, Error error) {
    return std::make_unique<detail::OutputCallbacksOf<Data, Error>>(std::move(data), std::move(error));
}

}  // namespace tessel
