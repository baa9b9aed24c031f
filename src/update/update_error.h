// Why an update check or install ended: the text the user reads, its debug form, and the underlying causes in
// order (each with its own text and debug form). The updater returns it; the update commands show it and the
// diagnostic lists its causes.
#pragma once

#include <string>
#include <vector>

namespace tessel::update {

inline constexpr const char* RELEASE_NOT_FOUND = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* SIGNATURE_FAILED = "The signature verification failed";
inline constexpr const char* INVALID_MINISIGN = "Invalid encoding in minisign data";
inline constexpr const char* NO_UPDATE_KEY =
    "This build of Qova Tessel has no key to verify updates with, so it cannot install them: it was built without "
    "TESSEL_UPDATER_PUBKEY. Install the new version from its package instead.";

struct UpdateCause {
    std::string text;
    std::string debug;
};

struct UpdateError {
    std::string text;
    std::string debug;
    std::vector<UpdateCause> causes;
};

inline UpdateError update_error(std::string text, std::string debug, std::vector<UpdateCause> causes = {}) {
    return UpdateError{std::move(text), std::move(debug), std::move(causes)};
}

}  // namespace tessel::update
