// Versions by the rules of Semantic Versioning 2.0.0: "<major>.<minor>.<patch>[-<pre-release>][+<build>]", with an
// optional leading "v" as feeds often write it. Used by the updater to decide whether the feed offers a newer version,
// and by the shell for the program's own version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // ignored by comparisons
};

// Nothing for a text that is not a version (leading zeros, empty identifiers, other characters).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: negative, zero or positive as a is lower, equal or higher than b. Numeric pre-release identifiers
// are compared as numbers and rank below alphanumeric ones; a release ranks above its pre-releases.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tessel
