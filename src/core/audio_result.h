// The outcome of an engine step that returns nothing on success: empty success or one AudioError.
// Replied by the audio thread for start, stop, reconcile and the live controls; returned by build and apply steps.
#pragma once

#include <optional>
#include <utility>

#include "core/audio_error.h"

namespace tessel {

class [[nodiscard]] AudioResult {
public:
    AudioResult() = default;
    AudioResult(AudioError error) : error_(std::move(error)) {}
    static AudioResult success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const AudioError& error() const& { return *error_; }
    AudioError&& error() && { return std::move(*error_); }

    bool operator==(const AudioResult&) const = default;

private:
    std::optional<AudioError> error_;
};

}  // namespace tessel
