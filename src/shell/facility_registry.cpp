// See facility_registry.h.
#include "shell/facility_registry.h"

namespace tessel::shell {

void FacilityRegistry::add(std::string_view facility, std::string_view command, FacilityHandler handler) {
    handlers_[command_key(facility, command)] = std::move(handler);
}

void FacilityRegistry::add_simple(std::string_view facility, std::string_view command,
                                  SimpleFacilityHandler handler) {
    add(facility, command,
        [handler = std::move(handler)](const nlohmann::json& args, const CallSource& source,
                                       commands::Responder responder) {
            try {
                responder.answer(json_reply(handler(args, source)));
            } catch (const FacilityError& error) {
                responder.answer(commands::CommandReply::failure(error.what()));
            } catch (const nlohmann::json::exception& error) {
                responder.answer(commands::CommandReply::failure(std::string("invalid args: ") + error.what()));
            }
        });
}

const FacilityHandler* FacilityRegistry::find(std::string_view key) const {
    auto it = handlers_.find(key);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::string text_arg(const nlohmann::json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string())
        throw FacilityError(std::string("invalid args `") + name + "`: expected a string");
    return args[name].get<std::string>();
}

commands::CommandReply json_reply(const nlohmann::json& value) {
    return commands::CommandReply::success(value.dump());
}

}  // namespace tessel::shell
