// Encoding and strict decoding of the plug-in state text; a foreign owner and a broken payload are logged here.
// Called on the UI main thread by the CLAP instance.
#include "plugins/plugin_state_text.h"

#include "core/base64.h"
#include "core/log.h"

namespace tessel {
namespace {
constexpr std::string_view STATE_TEXT_TARGET = "qova_tessel_lib::audio::plugins::registry";
}  // namespace

std::string encode_plugin_state(std::string_view owner, std::span<const std::uint8_t> bytes) {
    std::string out(owner);
    out += '|';
    out += base64_encode(bytes);
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_plugin_state(std::string_view node_id, std::string_view owner,
                                                             std::string_view text) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos || text.substr(0, bar) != owner) {
        log::warn(STATE_TEXT_TARGET, "discarding state saved by another plugin",
                  {log::field("node_id", node_id), log::field("owner", owner)});
        return std::nullopt;
    }
    Base64Decoded decoded = base64_decode(text.substr(bar + 1));
    if (!decoded.bytes) {
        log::error(STATE_TEXT_TARGET, "plugin state is not valid base64",
                   {log::field("node_id", node_id), log::field("owner", owner), log::display("err", decoded.error)});
        return std::nullopt;
    }
    return std::move(decoded.bytes);
}

}  // namespace tessel
