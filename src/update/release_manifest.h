// The update feed's release manifest: a JSON object with "version", optional "notes" and "pub_date", and the
// archive either in a "platforms" object keyed by target (each value with "url" and "signature") or as "url" and
// "signature" at the top level. Read by the updater after each fetch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "update/update_error.h"

namespace tessel::update {

// This build's name in the feed's "platforms" object.
inline constexpr std::string_view UPDATE_TARGET = "linux-x86_64";

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // of the archive
    std::string signature;  // base64 of its ".minisig" file
    nlohmann::json raw;     // the manifest as received
};

// Errors: RELEASE_NOT_FOUND for a body that is not a manifest (the reason is the cause); a text containing
// "None of the fallback platforms" when "platforms" has no entry for `target`.
Expected<ReleaseManifest, UpdateError> read_release_manifest(std::string_view body, std::string_view target);

}  // namespace tessel::update
