// The store facility: the key-value store files of the front-end ("pipelines.json", "presets.json", ...) and of the
// account ("tessel-auth.json") as JSON objects in the application's data folder. A file is loaded once into memory
// and addressed by a resource id; saving writes it atomically (temp file, fsync, rename), so a crash leaves the old
// or the new file, never a torn one. Calls may come from any thread (the account's tasks use it beside the page).
//
// A file that exists but does not parse as a JSON object is never overwritten: before anything can write, it is
// moved aside to "<name>.damaged-<UTC time>" (a free name, never one that exists), the store starts with every
// whole entry that could still be read from it, and the move is noted in the store DAMAGE_NOTICES (key: the
// store's name; value: a list of {file, movedAt, recovered}) for the front-end to tell the user. A file that
// cannot be read at all (no permission, a folder), or a damaged one that cannot be moved (a read-only folder),
// stays as it is: the store holds what could be read, and its saves fail saying why. Temporary files of saves that
// never finished (a kill during a save) are removed when their store is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_facilities.h"
#include "core/expected.h"
#include "shell/facility_registry.h"

namespace tessel::shell {

// Writes `bytes` to `path` through a temporary file in the same folder, fsynced and renamed over it, then fsyncs
// the folder. False (and the old file untouched) on any failure, with the reason in `error`.
bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error);

// The whole file at `path`, opened without waiting (never a FIFO, a device or a folder: "not a regular file"); none
// when it does not exist; the reason when it exists but cannot be read.
Expected<std::optional<std::string>, std::string> read_store_bytes(const std::string& path);

// The store that notes damaged store files moved aside.
inline constexpr const char* DAMAGE_NOTICES = "damaged-stores.json";

class StoreFacility {
public:
    // `folder`: the data folder the files live in (created on the first save).
    explicit StoreFacility(std::string folder);

    // The commands, as the front-end calls them.
    FacilityOutcome call(const std::string& command, const nlohmann::json& args);
    // "load" and "reload" answer from a job handed to `run_blocking` (another thread), the others at once.
    void register_commands(FacilityRegistry& registry, RunBlocking run_blocking);

    // Writes every file changed since it was loaded or saved (the shell calls it when the application ends).
    void save_all();

    // The full path of a store name; an error for names that leave the folder.
    Expected<std::string, std::string> resolve(const std::string& name) const;

private:
    struct File {
        std::string name;  // as the caller named it
        std::string path;
        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        bool dirty = false;
        std::string refusal;  // why saving would write over something that could not be read; empty when it may save
    };
    Expected<File*, std::string> by_rid(const nlohmann::json& args);
    // The loaded file of `path`, loading it (and clearing its stale temporary files) on first use.
    std::pair<std::uint32_t, File*> open(const std::string& name, const std::string& path);
    std::pair<std::uint32_t, File*> open(const std::string& name, const std::string& path,
                                         const std::function<Expected<std::optional<std::string>, std::string>()>& read_bytes);
    File* loaded(const std::string& path, std::uint32_t* rid);
    // "load"/"get_store" and "reload": they read the file without holding the lock.
    FacilityOutcome load_unlocked(const std::string& command, const nlohmann::json& args);
    FacilityOutcome reload_unlocked(const nlohmann::json& args);
    void read(File& file);
    void take(File& file, Expected<std::optional<std::string>, std::string> bytes);
    Expected<void, std::string> save(File& file);
    void note_damage(File& damaged, const std::string& moved_to, std::size_t recovered);

    std::string folder_;
    std::mutex mutex_;  // over the files and the resource ids
    std::map<std::uint32_t, File> files_;
    std::uint32_t next_rid_ = 1;
};

// One store file of `facility` as the account reaches it: the same loaded file (and resource) the front-end gets
// when it loads that name, so both see one content. Fails with the facility's text for a name outside the folder.
Expected<std::shared_ptr<account::KeyValueStore>, std::string> open_store_file(std::shared_ptr<StoreFacility> facility,
                                                                              const std::string& name);

// $XDG_DATA_HOME/app.qova.tessel (or ~/.local/share/app.qova.tessel); none without either variable.
std::optional<std::string> default_data_folder();

}  // namespace tessel::shell
