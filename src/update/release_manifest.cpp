// See release_manifest.h.
#include "update/release_manifest.h"

#include "core/semantic_version.h"

namespace tessel::update {

namespace {

// The text stays the fixed RELEASE_NOT_FOUND and the reason goes into the cause: Updater::check
// compares the text to decide whether to try the next endpoint, then copies the cause into its own
// list.
UpdateError not_a_manifest(const std::string& reason) {
    return update_error(RELEASE_NOT_FOUND, "ReleaseNotFound", {{reason, "InvalidManifest(\"" + reason + "\")"}});
}

// A missing member, a null and a value of another type all give nothing, so a numeric "notes"
// counts as absent rather than failing the manifest.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Expected<ReleaseManifest, UpdateError> read_release_manifest(std::string_view body, std::string_view target) {
    // With exceptions off, malformed input gives a discarded value instead of throwing.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return Unexpected(not_a_manifest("the feed's answer is not JSON"));
    if (!json.is_object()) return Unexpected(not_a_manifest("the feed's answer is not a JSON object"));
    ReleaseManifest manifest;
    auto version = optional_text(json, "version");
    if (!version) return Unexpected(not_a_manifest("the manifest has no \"version\" text"));
    // Updater::check parses this version again and dereferences the result unchecked, so a version
    // that does not parse must be refused here.
    if (!parse_semantic_version(*version))
        return Unexpected(not_a_manifest("the manifest's version \"" + *version + "\" is not a semantic version"));
    manifest.version = *version;
    manifest.notes = optional_text(json, "notes");
    manifest.pub_date = optional_text(json, "pub_date");

    const nlohmann::json* entry = &json;
    if (auto platforms = json.find("platforms"); platforms != json.end()) {
        if (!platforms->is_object()) return Unexpected(not_a_manifest("\"platforms\" is not an object"));
        auto found = platforms->find(std::string(target));
        if (found == platforms->end() || !found->is_object()) {
            const std::string list = "[\"" + std::string(target) + "\"]";
            // This text must differ from RELEASE_NOT_FOUND, or the check would go on to the next
            // endpoint.
            return Unexpected(update_error("None of the fallback platforms `" + list +
                                               "` were found in the response `platforms` object",
                                           "TargetsNotFound(" + list + ")"));
        }
        entry = &*found;
    }
    auto url = optional_text(*entry, "url");
    auto signature = optional_text(*entry, "signature");
    if (!url || !signature) return Unexpected(not_a_manifest("the release has no \"url\" and \"signature\" texts"));
    manifest.url = *url;
    manifest.signature = *signature;
    // Moved last, because `entry` points into `json` until the url and signature have been read.
    manifest.raw = std::move(json);
    return manifest;
}

}  // namespace tessel::update
