// A key-value store file of the desktop shell's form: one JSON object in a file, loaded at open and replaced
// atomically (a private temporary file renamed over it) on save. Used by app and tessel-cmd until the shell's own
// store facility takes over, and by tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "account/account_facilities.h"

namespace tessel::account {

class JsonFileStore : public KeyValueStore {
public:
    // A missing file gives an empty store; an unreadable file or one that is not a JSON object fails with a text.
    static Expected<std::shared_ptr<JsonFileStore>, std::string> open(std::filesystem::path file);

    std::optional<nlohmann::json> get(std::string_view key) const override;
    void set(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    Expected<void, std::string> save() override;

private:
    explicit JsonFileStore(std::filesystem::path file, nlohmann::json data)
        : file_(std::move(file)), data_(std::move(data)) {}
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json data_;
};

// $XDG_DATA_HOME/app.qova.tessel/<name>, with ~/.local/share standing in for an unset or relative XDG_DATA_HOME.
std::filesystem::path application_data_file(std::string_view name);

}  // namespace tessel::account
