// The libsecret credential store. See secret_service_store.h.
#include "platform/secret/secret_service_store.h"

#include <libsecret/secret.h>

namespace tessel {

namespace {

// Keeps one secret in the Secret Service through libsecret's blocking calls. The store holds just
// the service and account names; read, write and remove each pass them as attributes with this
// schema, so all three address the same entry. Nothing is cached, so each call goes to the keyring
// and can wait for it. Failures come back as libsecret's error text.
const SecretSchema* entry_schema() {
    // Static, so the returned pointer stays valid. The flag leaves the schema name out of the
    // match, and the service and account attributes alone select an entry.
    static const SecretSchema schema = {
        "app.qova.tessel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Frees the error; the fallback serves a call that failed without setting one.
std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

class SecretServiceStore : public account::CredentialStore {
public:
    SecretServiceStore(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    Expected<std::optional<std::string>, std::string> read() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", service_.c_str(),
                                                    "account", account_.c_str(), nullptr);
        // Null is returned both for a failure and for no entry, so the error is tested first; no
        // entry is a success with an empty optional.
        if (error != nullptr) return Unexpected(take_error(error, ""));
        if (secret == nullptr) return std::optional<std::string>();
        std::string text(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(text));
    }

    Expected<void, std::string> write(const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = service_ + " " + account_;
        // An item with the same attributes is updated, so writing again replaces the secret. The
        // label is only for display.
        gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                      secret.c_str(), nullptr, &error, "service", service_.c_str(),
                                                      "account", account_.c_str(), nullptr);
        if (!stored) return Unexpected(take_error(error, "the secret could not be stored"));
        return {};
    }

    Expected<void, std::string> remove() override {
        GError* error = nullptr;
        secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_.c_str(), "account",
                                   account_.c_str(), nullptr);
        // The returned flag is ignored because it is also false when nothing matched; removing an
        // absent entry therefore succeeds.
        if (error != nullptr) return Unexpected(take_error(error, ""));
        return {};
    }

private:
    std::string service_;
    std::string account_;
};

}  // namespace

std::shared_ptr<account::CredentialStore> make_secret_service_store(std::string service, std::string account) {
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace tessel
