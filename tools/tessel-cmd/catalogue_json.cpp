// The command and event catalogues as JSON for tessel-cmd. See catalogue_json.h.
#include "catalogue_json.h"

#include "commands/command_catalogue.h"
#include "commands/event_catalogue.h"

namespace tessel {

// Builds both arrays row by row and joins them in one object. Public commands come before internal
// ones, each group in its catalogue's own order, and ordered_json keeps the keys in the order
// written here.
nlohmann::ordered_json catalogue_to_json() {
    using Out = nlohmann::ordered_json;
    // Starting from array() makes an empty catalogue print as [] rather than null. This variable
    // does not hide the namespace, because lookup before :: ignores variables.
    Out commands = Out::array();
    auto add = [&](const commands::CommandSpec& spec, bool internal) {
        Out args = Out::array();
        for (const auto& arg : spec.args) args.push_back({{"key", arg.key}, {"kind", commands::arg_kind_name(arg.kind)}});
        Out row = {{"name", spec.name}, {"form", spec.form == commands::Form::Sync ? "sync" : "async"}, {"args", args}};
        // The key is present only on internal commands; a public row omits it instead of carrying
        // false.
        if (internal) row["internal"] = true;
        commands.push_back(std::move(row));
    };
    for (const auto& spec : commands::command_catalogue()) add(spec, false);
    for (const auto& spec : commands::internal_commands()) add(spec, true);
    Out events = Out::array();
    for (const auto& spec : commands::event_catalogue()) {
        Out keys = Out::array();
        for (auto key : spec.keys) keys.push_back(key);
        events.push_back({{"name", spec.name},
                          {"payload", spec.payload == commands::EventPayload::Text ? "text" : "object"},
                          {"keys", keys}});
    }
    return {{"commands", commands}, {"events", events}};
}

}  // namespace tessel
