// See info_facilities.h.
#include "shell/info_facilities.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "core/host_platform.h"

namespace tessel::shell {

// Answers questions about the operating system and the application by registering one small
// handler per fact. The system facts are functions that run on each call, while the application
// facts are values copied at registration, so a later change to the identity does not show. The
// handlers ignore their arguments and the caller. The locale fact relies on locale_tag to turn a
// POSIX name into a language tag.
std::string locale_tag(const std::string& posix_locale) {
    // Cuts the encoding and the modifier: "sr_RS@latin" becomes "sr_RS", and a name with neither
    // stays whole.
    std::string tag = posix_locale.substr(0, posix_locale.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" also counts as having no language.
    if (tag.empty() || tag == "C" || tag == "POSIX") return {};
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

void register_os_facility(FacilityRegistry& registry) {
    // The registry reference is used just while registering; the stored handler captures only the
    // value function.
    auto fact = [&registry](const char* command, std::function<nlohmann::json()> value) {
        registry.add_simple("os", command,
                            [value](const nlohmann::json&, const CallSource&) -> FacilityOutcome { return value(); });
    };
    fact("platform", [] { return nlohmann::json(std::string(HOST_PLATFORM)); });
    fact("os_type", [] { return nlohmann::json("linux"); });
    fact("family", [] { return nlohmann::json("unix"); });
    fact("exe_extension", [] { return nlohmann::json(""); });
    fact("arch", [] { return nlohmann::json(host_arch()); });
    fact("version", [] {
        utsname u{};
        ::uname(&u);
        std::string release = u.release;
        // Keeps the leading digits and dots: "6.8.0-45-generic" gives "6.8.0".
        return nlohmann::json(release.substr(0, release.find_first_not_of("0123456789.")));
    });
    fact("hostname", [] {
        // The zeroed buffer and the length one short of its size keep the name terminated even
        // when it is cut.
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return nlohmann::json(std::string(name));
    });
    fact("locale", [] {
        // The first variable that is set and not empty decides. With LC_ALL=C and LANG=en_US.UTF-8
        // the answer is null, because LANG is not consulted.
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(var);
            if (value && *value) {
                auto tag = locale_tag(value);
                return tag.empty() ? nlohmann::json(nullptr) : nlohmann::json(tag);
            }
        }
        return nlohmann::json(nullptr);
    });
}

void register_app_facility(FacilityRegistry& registry, const AppIdentity& identity) {
    auto fact = [&registry](const char* command, nlohmann::json value) {
        registry.add_simple("app", command,
                            [value](const nlohmann::json&, const CallSource&) -> FacilityOutcome { return value; });
    };
    fact("version", identity.version);
    fact("name", identity.product_name);
    fact("identifier", identity.identifier);
    fact("shell_version", SHELL_VERSION);
    fact("bundle_type", nullptr);
    fact("supports_multiple_windows", true);
}

}  // namespace tessel::shell
