// See updater_facility.h.
#include "shell/updater_facility.h"

namespace tessel::shell {

namespace {

// Maps the updater's command names onto calls of the shared update service and turns the results
// into replies. A check or an install runs as a job given to run_blocking, with the responder
// copied into it, so the reply comes from inside that job; closing a release and the two refused
// commands reply straight from the handler. Between commands a release is named by its rid, which
// one strict reader takes from the arguments before the service is asked.
std::optional<std::uint32_t> rid_arg(const nlohmann::json& args) {
    auto it = args.find("rid");
    // Strings, fractions and negative numbers fail the unsigned test. The value is compared as 64
    // bits before it is narrowed, so 4294967296 is refused instead of wrapping round to id 0.
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return it->get<std::uint32_t>();
}

commands::CommandReply failure(const update::UpdateError& error) { return commands::CommandReply::failure(error.text); }

}  // namespace

void register_updater_facility(FacilityRegistry& registry, std::shared_ptr<update::UpdateService> updates,
                               std::function<void(std::function<void()>)> run_blocking, AppHandle app) {
    registry.add("updater", "check",
                 [updates, run_blocking](const nlohmann::json&, const CallSource&, commands::Responder responder) {
                     run_blocking([updates, responder] {
                         auto checked = updates->check_and_keep();
                         if (!checked) return responder.answer(failure(checked.error()));
                         // Errors were answered above; a check that succeeds with an empty
                         // optional is still a success and is answered with JSON null.
                         responder.answer(json_reply(checked->value_or(nullptr)));
                     });
                 });
    registry.add("updater", "download_and_install", [updates, run_blocking, app](const nlohmann::json& args,
                                                                                 const CallSource&,
                                                                                 commands::Responder responder) {
        const auto rid = rid_arg(args);
        // Refused before a job is started, so a bad rid never occupies a blocking thread.
        if (!rid) return responder.answer(commands::CommandReply::failure("invalid args `rid`: expected a resource id"));
        run_blocking([updates, responder, app, rid = *rid] {
            auto send = [&app, rid](const char* event, nlohmann::json data) {
                app.emit(UPDATER_DOWNLOAD_EVENT, nlohmann::json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
            };
            // The callbacks refer to locals of this job, so they may be called only until
            // download_and_install returns.
            update::DownloadEvents events;
            events.started = [&](std::optional<std::uint64_t> length) {
                send("Started", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}});
            };
            events.progress = [&](std::uint64_t chunk) { send("Progress", {{"chunkLength", chunk}}); };
            events.finished = [&] { send("Finished", nlohmann::json::object()); };
            auto installed = updates->download_and_install(rid, events);
            responder.answer(installed ? json_reply(nullptr) : failure(installed.error()));
        });
    });
    for (const char* command : {"download", "install"})
        registry.add_simple("updater", command, [](const nlohmann::json&, const CallSource&) {
            return facility_error("an update is downloaded and installed in one step: use download_and_install");
        });
    registry.add_simple("resources", "close", [updates](const nlohmann::json& args, const CallSource&) {
        const auto rid = rid_arg(args);
        if (!rid) return facility_error("invalid args `rid`: expected a resource id");
        if (!updates->close(*rid)) return facility_error("no resource under id " + std::to_string(*rid));
        return facility_null();
    });
}

}  // namespace tessel::shell
