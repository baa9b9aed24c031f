// What the account needs of the desktop: the key-value store file, the credential store entry, and the URL opener.
// Each is a small interface; the shell (or app, or a test) hands in its own: the store is one file of the shell's
// store facility.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tessel::account {

// One store file: a JSON object, loaded when opened and written whole by save(). Safe from any thread.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
    virtual void set(std::string_view key, nlohmann::json value) = 0;
    virtual void remove(std::string_view key) = 0;
    // The failure text of the facility when the file could not be written.
    virtual Expected<void, std::string> save() = 0;
};

// One credential-store entry addressed by (service, account): its secret text read, written and deleted. Each
// call opens and drops its own handle. The calls may block: the account makes them off the event loop.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // None when no entry exists.
    virtual Expected<std::optional<std::string>, std::string> read() = 0;
    virtual Expected<void, std::string> write(const std::string& secret) = 0;
    virtual Expected<void, std::string> remove() = 0;
};

// Opens an address in the system's default browser; the failure is the opener's own description.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Expected<void, std::string> open(const std::string& url) = 0;
};

inline constexpr std::string_view CREDENTIAL_SERVICE = "app.qova.tessel";
inline constexpr std::string_view CREDENTIAL_ACCOUNT = "desktop-auth";
inline constexpr std::string_view ACCOUNT_STORE_FILE = "tessel-auth.json";

}  // namespace tessel::account
