// The payloads of "audio://state" that commands emit: {"kind":"started","pipelineId":...} and {"kind":"stopped"}.
// Emitted by the lifecycle commands and apply_virtual_devices.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tessel::commands {

inline constexpr std::string_view PIPELINE_STATE_EVENT = "audio://state";

inline nlohmann::ordered_json pipeline_started_payload(const std::string& pipeline_id) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["kind"] = "started";
    payload["pipelineId"] = pipeline_id;
    return payload;
}

inline nlohmann::ordered_json pipeline_stopped_payload() {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["kind"] = "stopped";
    return payload;
}

}  // namespace tessel::commands
