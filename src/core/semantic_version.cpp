// See semantic_version.h.
#include "core/semantic_version.h"

#include <algorithm>
#include <cctype>

namespace tessel {

namespace {

// Parsing peels the text from the right: the build part goes first, then the pre-release, and what
// remains must be three dotted numbers; one bad part makes the whole parse return nothing.
// Comparison runs from the major number down to the pre-release identifiers and stops at the first
// difference. Both use all_digits to tell numeric identifiers from the others, and the comparison
// relies on the parser having refused leading zeros.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits, no leading zero unless it is "0", small enough for 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the loop cannot overflow; a longer text is refused, even a 20-digit
    // value that would fit.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + std::uint64_t(c - '0');
    return value;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty text gives one empty part, so "1.0.0-" and "1.0.0+" fail here, as "1.0.0-a..b"
        // does.
        if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return std::nullopt;
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    SemanticVersion version;
    // The build is cut off before the dash is looked for, since it may hold dashes itself: in
    // "1.0.0+a-b" the dash starts no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = number(text.substr(0, first));
    auto minor = number(text.substr(first + 1, second - first - 1));
    auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) return three_way(a.pre_release.empty(), b.pre_release.empty());
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_num = all_digits(x), y_num = all_digits(y);
        if (x_num && y_num) {
            if (int c = three_way(x.size(), y.size())) return c;  // no leading zeros: longer is larger
            // At equal length the text order is the numeric order, so identifiers too long for 64
            // bits still compare correctly.
            if (int c = three_way(x.compare(y), 0)) return c;
        } else if (x_num != y_num) {
            return x_num ? -1 : 1;
        } else if (int c = three_way(x.compare(y), 0)) {
            return c;
        }
    }
    // When the shared identifiers are all equal, the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace tessel
