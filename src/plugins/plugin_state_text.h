// The saved plug-in state as text: the owner (the plug-in id that saved it), "|", then the payload. For CLAP the
// payload is the state bytes in strict standard base64. Used by the CLAP instance's save and restore.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

std::string encode_plugin_state(std::string_view owner, std::span<const std::uint8_t> bytes);

// The payload bytes when the text is owned by `owner` and decodes; else none, with a warning (another owner)
// or an error (bad payload) logged for the node.
std::optional<std::vector<std::uint8_t>> decode_plugin_state(std::string_view node_id, std::string_view owner,
                                                             std::string_view text);

}  // namespace tessel
