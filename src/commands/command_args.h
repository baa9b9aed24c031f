// The decoded arguments of one call, in the catalogue's order, read by key with the kind the catalogue gives.
// Made by decode_args; read by the command bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_catalogue.h"
#include "io/device/virtual_device_config.h"
#include "graph/graph_spec.h"
#include "graph/value_enums.h"
#include "io/device/device_kind.h"

namespace tessel::commands {

using ArgValue = std::variant<std::string, bool, float, std::uint16_t, std::uint32_t, std::int64_t, nlohmann::json,
                              DeviceKind, OpusApplication, NetCodec, WebRtcProfile, std::vector<std::string>, GraphSpec,
                              std::vector<VirtualDeviceConfig>>;

class CommandArgs {
public:
    CommandArgs() = default;
    CommandArgs(const CommandSpec* spec, std::vector<ArgValue> values) : spec_(spec), values_(std::move(values)) {}

    // The value under a key the command declares, as its declared type. Asking for an undeclared key or the
    // wrong type is a programming error (it throws, and the dispatcher reports it as a failed body).
    template <typename T>
    T& get(std::string_view key) {
        return std::get<T>(values_.at(index_of(key)));
    }
    template <typename T>
    const T& get(std::string_view key) const {
        return std::get<T>(values_.at(index_of(key)));
    }
    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    bool boolean(std::string_view key) const { return get<bool>(key); }

    std::size_t size() const { return values_.size(); }

private:
    std::size_t index_of(std::string_view key) const {
        if (spec_ != nullptr)
            for (std::size_t i = 0; i < spec_->args.size(); ++i)
                if (spec_->args[i].key == key) return i;
        return values_.size();  // at() throws
    }

    const CommandSpec* spec_ = nullptr;
    std::vector<ArgValue> values_;
};

}  // namespace tessel::commands
