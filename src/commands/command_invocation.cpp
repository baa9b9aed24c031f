// Reply construction and the once-only responder. See command_invocation.h.
#include "commands/command_invocation.h"

#include <atomic>

#include "core/outside_text.h"
#include "core/utf8.h"

namespace tessel::commands {

CommandReply CommandReply::failure(const std::string& text, const nlohmann::ordered_json& facts) {
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string facts_json = facts.is_object() && !facts.empty() ? facts.dump(-1, ' ', false, replace) : std::string();
    return {false, nlohmann::json(outside_text(utf8_lossy(text), COMMAND_ERROR_KEEP)).dump(-1, ' ', false, replace),
            std::move(facts_json)};
}

std::string CommandReply::error_text() const {
    const auto value = nlohmann::json::parse(json, nullptr, false);
    return value.is_string() ? value.get<std::string>() : json;
}

void Responder::answer(CommandReply reply) const {
    if (!state_) return;
    // The answered flag is set by exactly one caller; answers race only in a faulty body.
    if (std::atomic_ref<bool>(state_->answered).exchange(true)) return;
    if (state_->deliver) state_->deliver(std::move(reply));
}

bool Responder::answered() const { return state_ && std::atomic_ref<bool>(state_->answered).load(); }

}  // namespace tessel::commands
