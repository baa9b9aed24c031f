// The store facility: the front-end's key-value store files ("pipelines.json", "presets.json", ...) as JSON
// objects in the application's data folder. A file is loaded once into memory and addressed by a resource id;
// saving writes it atomically (temp file, fsync, rename), so a crash leaves the old or the new file, never a torn one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/facility_registry.h"

namespace tessel::shell {

// Writes `bytes` to `path` through a temporary file in the same folder, fsynced and renamed over it, then fsyncs
// the folder. False (and the old file untouched) on any failure, with the reason in `error`.
bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error);

class StoreFacility {
public:
    // `folder`: the data folder the files live in (created on the first save).
    explicit StoreFacility(std::string folder);

    // The commands, as the front-end calls them.
    nlohmann::json call(const std::string& command, const nlohmann::json& args);
    void register_commands(FacilityRegistry& registry);

    // Writes every file changed since it was loaded or saved (the shell calls it when the application ends).
    void save_all();

    // The full path of a store name; FacilityError for names that leave the folder.
    std::string resolve(const std::string& name) const;

private:
    struct File {
        std::string path;
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        bool dirty = false;
    };
    File& by_rid(const nlohmann::json& args);
    void read(File& file);
    void save(File& file);

    std::string folder_;
    std::map<std::uint32_t, File> files_;
    std::uint32_t next_rid_ = 1;
};

// $XDG_DATA_HOME/app.qova.tessel (or ~/.local/share/app.qova.tessel); none without either variable.
std::optional<std::string> default_data_folder();

}  // namespace tessel::shell
