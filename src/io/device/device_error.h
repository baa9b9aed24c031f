// The device layer's own error: the platform's message and code, shown as "message (code)".
// Returned by every AudioHost operation; callers wrap its display text in their own error texts.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct DeviceError {
    std::string message;     // the platform's message for the failure
    std::int64_t code = 0;   // the platform's failure code; 0 when it has none

    // "message (code)", or the message alone when there is no code, or the code alone when there is no message.
    std::string display() const {
        if (code == 0) return message;
        if (message.empty()) return std::to_string(code);
        return message + " (" + std::to_string(code) + ")";
    }
    // DeviceError { message: "...", code: N }
    std::string debug() const { return "DeviceError { message: \"" + message + "\", code: " + std::to_string(code) + " }"; }
    bool operator==(const DeviceError&) const = default;
};

}  // namespace tessel
