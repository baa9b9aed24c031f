// See store_facility.h.
#include "shell/store_facility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_version.h"
#include "core/log.h"
#include "core/open_regular_file.h"
#include "core/outside_text.h"
#include "shell/store_recovery.h"

namespace tessel::shell {

namespace {

// Keeps JSON key-value stores in memory and moves them to and from disk. The page and, through
// StoreFileHandle, the account come in by call(): "load" resolves a name, reads the file and hands
// out a resource id, by which later commands such as "get" and "set" find the File and work on its
// entries. Changes mark it dirty until "save" or save_all writes it atomically. mutex_ covers the
// files and ids; helpers such as open, take, save and by_rid expect the caller to hold it.
// Unparsable content goes through recovery, move_aside and note_damage.
constexpr std::string_view STORE_TARGET = "qova_tessel_lib::shell::store";

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One write may take only part of the bytes, so the loop goes on from `done`. On failure
        // errno is left for the caller to report.
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

std::uint64_t unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which would wrap to a huge number as
    // unsigned; it becomes 0.
    return ms.count() < 0 ? 0 : std::uint64_t(ms.count());
}

}  // namespace

Expected<std::optional<std::string>, std::string> read_store_bytes(const std::string& path) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) {
        // The failed open alone does not say that the file is absent, so access() asks again and
        // sets errno anew. Only ENOENT counts as "no file yet"; anything else is an error, which
        // later blocks saving over the file.
        if (!opened.error().not_regular && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
            return std::optional<std::string>();
        return Unexpected(std::move(opened).error().text);
    }
    const int fd = *opened;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is taken before close(), which may change errno.
            std::string reason = os_error_text(errno);
            ::close(fd);
            return Unexpected(std::move(reason));
        }
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

namespace {

// Renames `from` to `to` unless `to` exists; false with errno set otherwise.
bool rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so a file created under `to` in the meantime is
    // not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    // Until this succeeds the file has both names, so its content is reachable throughout.
    return ::unlink(from.c_str()) == 0;
}

// Moves a damaged store file to "<path>.damaged-<UTC time>", with "-2", "-3", ... after it when that name is taken;
// the new path, or why it could not be moved.
Expected<std::string, std::string> move_aside(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path + ".damaged-" + stamp;
    // The stamp has a resolution of one second, so two moves of the same store within a second
    // collide: the first gets the plain name, the next "-2". The limit keeps the search finite.
    for (int n = 1; n <= 1000; ++n) {
        std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (rename_no_replace(path, target)) return target;
        // Only a taken name is worth another try; a read-only folder, for example, would fail for
        // each number alike.
        if (errno != EEXIST) return Unexpected(std::string(std::strerror(errno)));
    }
    return Unexpected(std::string("no free name beside it"));
}

// Saves killed between their temporary file and its rename leave "<name>.tmp-XXXXXX" beside the store: the store's
// own file is always whole, so they hold nothing that is not older than it.
void remove_stale_temporaries(const std::string& path) {
    std::filesystem::path store(path);
    const std::string prefix = store.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // mkstemp fills in exactly six characters. For "presets.json" the prefix has 17
        // characters, so only names of 23 match, and another store's files or a longer name are
        // left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code ignored;
        if (std::filesystem::remove(entry.path(), ignored))
            log::info(STORE_TARGET, "stale temporary store file removed", {log::display("path", entry.path().string())});
    }
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error) {
    std::filesystem::path target(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        // The folder that could not be made is the reason (a read-only data folder), not the temporary file that
        // then cannot be created in it.
        error = ec.message();
        return false;
    }
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems.
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    // The bytes must be on disk before the rename below; otherwise a power loss could leave the
    // new name on an incomplete file.
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    // close() runs in either case so the descriptor is not leaked, but its error is taken only
    // when nothing failed before, which keeps the first reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = std::strerror(errno);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is an entry in the folder, so the folder is synced as well for the new name to
    // survive a power loss.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::optional<std::string> default_data_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, and HOME is tried as if it were not set.
    if (data && *data == '/') return std::string(data) + "/" + std::string(APP_IDENTIFIER);
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/" + std::string(APP_IDENTIFIER);
    return std::nullopt;
}

StoreFacility::StoreFacility(std::string folder) : folder_(std::move(folder)) {}

Expected<std::string, std::string> StoreFacility::resolve(const std::string& name) const {
    // Store names are plain relative paths inside the data folder: never absolute, never "..".
    std::filesystem::path p(name);
    if (name.empty() || p.is_absolute() || name.find('\0') != std::string::npos)
        return Unexpected("invalid store path: " + name);
    // The check goes part by part, so "a/../b" is refused although it would stay inside the
    // folder, while a name such as "a..b" is accepted.
    for (const auto& part : p)
        if (part == ".." || part == ".") return Unexpected("invalid store path: " + name);
    // Normalizing gives "sub//a.json" and "sub/a.json" the same path. Loaded files are found by
    // comparing paths, so two spellings share one File instead of overwriting each other.
    return folder_ + "/" + p.lexically_normal().string();
}

void StoreFacility::read(File& file) { take(file, read_store_bytes(file.path)); }

// Replaces the whole state of `file` by what was read, so unsaved changes are dropped and an
// earlier refusal is lifted. A read error, an absent file, a good object and damaged content each
// end differently; saving is refused after a read error or when a damaged file could not be moved.
// It may open the notices store, so the mutex must be held.
void StoreFacility::take(File& file, Expected<std::optional<std::string>, std::string> bytes) {
    file.entries = nlohmann::ordered_json::object();
    file.dirty = false;
    file.refusal.clear();
    if (!bytes) {
        // Whatever it holds stays: the store answers empty and refuses to save over it.
        file.refusal = "store " + file.path + " could not be read (" + bytes.error() + "), so it is not written over";
        log::error(STORE_TARGET, "store file unreadable", {log::display("path", file.path), log::field("error", bytes.error())});
        return;
    }
    if (!*bytes) return;  // no file yet: an empty store
    // With exceptions turned off, a syntax error gives a discarded value, which is not an object.
    // A zero-byte file and valid JSON such as "[]" therefore count as damaged too.
    auto parsed = nlohmann::ordered_json::parse(**bytes, nullptr, false);
    if (parsed.is_object()) {
        file.entries = std::move(parsed);
        return;
    }
    // Damaged: kept byte for byte under a name of its own before anything can write the store again.
    file.entries = recover_store_entries(**bytes);
    // The recovered entries come from the bytes in memory, so they can be read by callers even if
    // this move fails.
    auto moved = move_aside(file.path);
    if (!moved) {
        file.refusal = "store " + file.path + " is damaged and could not be moved aside (" + moved.error() +
                       "), so it is not written over";
        log::error(STORE_TARGET, "damaged store file kept in place",
                   {log::display("path", file.path), log::field("error", moved.error()),
                    log::field("recovered", file.entries.size())});
        return;
    }
    // After the move there is no file under the store's own name, and the recovered entries exist
    // only in memory. With nothing recovered there is nothing to write back.
    file.dirty = !file.entries.empty();  // written back at the next save, or when the application ends
    log::warn(STORE_TARGET, "damaged store file moved aside",
              {log::display("path", file.path), log::display("moved_to", *moved),
               log::field("recovered", file.entries.size())});
    note_damage(file, *moved, file.entries.size());
}

// Runs inside take(), with the mutex held, and so uses the private open() and save() rather than
// call(), which would lock again. The notice is saved at once; if that fails it stays in memory,
// dirty, for a later save.
void StoreFacility::note_damage(File& damaged, const std::string& moved_to, std::size_t recovered) {
    auto path = resolve(DAMAGE_NOTICES);
    if (!path) return;
    nlohmann::ordered_json notice = {{"file", moved_to}, {"movedAt", unix_ms()}, {"recovered", recovered}};
    auto add = [&](File& notices) {
        auto& list = notices.entries[damaged.name];
        if (!list.is_array()) list = nlohmann::ordered_json::array();
        list.push_back(notice);
        notices.dirty = true;
        if (auto saved = save(notices); !saved)
            log::warn(STORE_TARGET, "damage notice not saved", {log::field("error", saved.error())});
    };
    // The notices' own file, damaged: its note goes into what was recovered of it.
    if (damaged.path == *path) return add(damaged);
    add(*open(DAMAGE_NOTICES, *path).second);
}

// Leaves `rid` untouched when the path is not loaded; callers that do not need the id may pass
// null.
StoreFacility::File* StoreFacility::loaded(const std::string& path, std::uint32_t* rid) {
    for (auto& [id, file] : files_) {
        if (file.path != path) continue;
        if (rid) *rid = id;
        return &file;
    }
    return nullptr;
}

std::pair<std::uint32_t, StoreFacility::File*> StoreFacility::open(const std::string& name,
                                                                                        const std::string& path) {
    return open(name, path, [&] { return read_store_bytes(path); });
}

// `read_bytes` is called only when the path is not loaded yet; otherwise the file in memory wins
// and keeps its unsaved changes.
std::pair<std::uint32_t, StoreFacility::File*> StoreFacility::open(
    const std::string& name, const std::string& path,
    const std::function<Expected<std::optional<std::string>, std::string>()>& read_bytes) {
    std::uint32_t rid = 0;
    if (File* file = loaded(path, &rid)) return {rid, file};
    // A path not yet loaded has no save of this facility under way, and the held mutex keeps one
    // from starting, so the files removed here are leftovers.
    remove_stale_temporaries(path);
    File file;
    file.name = name;
    file.path = path;
    take(file, read_bytes());
    // The id is drawn after take(), which may itself open the notices store. If the very first
    // load finds a damaged file, the notices get id 1 and this store id 2.
    rid = next_rid_++;
    // Map nodes do not move when others are inserted and no entry is erased, so the returned
    // pointer stays valid.
    return {rid, &(files_[rid] = std::move(file))};
}

// Takes the lock twice, around the lookup and around the insertion, with the disk read in between.
// The caller must not hold the mutex.
FacilityOutcome StoreFacility::load_unlocked(const std::string& command, const nlohmann::json& args) {
    auto name = text_arg(args, "path");
    if (!name) return Unexpected(std::move(name).error());
    auto path = resolve(*name);
    if (!path) return Unexpected(std::move(path).error());
    std::uint32_t rid = 0;
    {
        std::lock_guard hold(mutex_);
        if (loaded(*path, &rid)) return nlohmann::json(rid);
    }
    // "get_store" only asks whether the store is loaded: it answers null and never touches the
    // disk.
    if (command == "get_store") return facility_null();
    // The file is read without the lock, so a slow disk holds up only this load and not the other stores' calls.
    auto bytes = read_store_bytes(*path);
    std::lock_guard hold(mutex_);
    // Another thread may have loaded the same path during the read. open() looks again, returns
    // that file's id and leaves these bytes unused, so changes made there meanwhile are kept.
    return nlohmann::json(open(*name, *path, [&] { return std::move(bytes); }).first);
}

FacilityOutcome StoreFacility::reload_unlocked(const nlohmann::json& args) {
    std::string path;
    {
        std::lock_guard hold(mutex_);
        auto found = by_rid(args);
        if (!found) return Unexpected(std::move(found).error());
        // The path is copied because the File may be used by other threads once the lock is
        // released.
        path = (*found)->path;
    }
    auto bytes = read_store_bytes(path);
    std::lock_guard hold(mutex_);
    // Resources are never closed, so the id still names the file.
    auto found = by_rid(args);
    if (!found) return Unexpected(std::move(found).error());
    // Memory gives way to the disk: changes not saved are lost, and a file that has since been
    // deleted leaves an empty store.
    take(**found, std::move(bytes));
    return facility_null();
}

// Writes the whole store even when it is not dirty. A refusal is answered before the disk is
// touched, which is what protects a file that could not be read.
Expected<void, std::string> StoreFacility::save(File& file) {
    if (!file.refusal.empty()) return Unexpected(file.refusal);
    std::string error;
    if (!write_file_atomically(file.path, file.entries.dump(2), error))
        return Unexpected("failed to save store " + file.path + ": " + error);
    // Cleared only after success, so a failed save is tried again by save_all.
    file.dirty = false;
    return {};
}

Expected<StoreFacility::File*, std::string> StoreFacility::by_rid(const nlohmann::json& args) {
    // JSON numbers that are negative or have a fraction, and ids given as strings, are refused
    // here.
    if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return Unexpected(std::string("invalid args `rid`"));
    auto it = files_.find(args["rid"].get<std::uint32_t>());
    if (it == files_.end()) return Unexpected(std::string("store resource not found"));
    return &it->second;
}

FacilityOutcome StoreFacility::call(const std::string& command, const nlohmann::json& args) {
    // These commands lock the mutex themselves, so they must branch off before the lock below; a
    // std::mutex locked twice by one thread would hang or worse.
    if (command == "load" || command == "get_store") return load_unlocked(command, args);
    if (command == "reload") return reload_unlocked(args);
    std::lock_guard hold(mutex_);
    auto found = by_rid(args);
    if (!found) return Unexpected(std::move(found).error());
    File& file = **found;
    auto& entries = file.entries;
    if (command == "get" || command == "set" || command == "has" || command == "delete") {
        auto key = text_arg(args, "key");
        if (!key) return Unexpected(std::move(key).error());
        if (command == "get") {
            // The second element tells a missing key, [null, false], from a key that holds null,
            // [null, true]. The test also comes first because operator[] would insert the key.
            if (!entries.contains(*key)) return nlohmann::json::array({nullptr, false});
            // Entries are ordered_json and answers are plain json, two different types; printing
            // and parsing again converts between them.
            return nlohmann::json::array({nlohmann::json::parse(entries[*key].dump()), true});
        }
        if (command == "set") {
            // A call without "value" stores null. Only memory changes here; the file follows at
            // the next save.
            entries[*key] = nlohmann::ordered_json::parse(args.value("value", nlohmann::json()).dump());
            file.dirty = true;
            return facility_null();
        }
        if (command == "has") return nlohmann::json(entries.contains(*key));
        bool removed = entries.erase(*key) > 0;
        // Removing a missing key changes nothing, but an earlier unsaved change must stay marked.
        file.dirty = file.dirty || removed;
        return nlohmann::json(removed);
    }
    if (command == "keys" || command == "values" || command == "entries") {
        auto list = nlohmann::json::array();
        // ordered_json keeps insertion order, so "keys" and "values" line up index by index as
        // long as the store does not change between the two calls.
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            auto value = nlohmann::json::parse(it.value().dump());
            if (command == "keys") list.push_back(it.key());
            else if (command == "values") list.push_back(value);
            else list.push_back(nlohmann::json::array({it.key(), value}));
        }
        return list;
    }
    if (command == "length") return nlohmann::json(entries.size());
    if (command == "clear" || command == "reset") {
        // Both commands do the same: there are no defaults to go back to, and the file keeps its
        // old content until a save.
        entries = nlohmann::ordered_json::object();
        file.dirty = true;
        return facility_null();
    }
    if (command == "save") {
        auto saved = save(file);
        if (!saved) {
            log::warn(STORE_TARGET, "store not saved", {log::field("error", saved.error())});
            return Unexpected(std::move(saved).error());
        }
        return facility_null();
    }
    // An unknown command gets here only with a valid `rid`; without one the answer is the error
    // from by_rid.
    return facility_error("Command plugin:store|" + outside_text(command) + " not found");
}

void StoreFacility::register_commands(FacilityRegistry& registry, RunBlocking run_blocking) {
    // "load" and "reload" open a file, which a hung network mount can hold for good: they run away from the
    // window's thread.
    for (const char* command : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                                "reload", "reset", "save", "set", "values"}) {
        // The handler holds a bare `this`, so the facility must outlive the registry's use of it.
        // The name is copied into a string of its own.
        auto handler = [this, name = std::string(command)](const nlohmann::json& args, const CallSource&) {
            return call(name, args);
        };
        // The string_view makes this compare the text; two `const char*` would compare addresses.
        if (std::string_view(command) == "load" || std::string_view(command) == "reload") {
            registry.add_blocking("store", command, run_blocking, std::move(handler));
        } else {
            registry.add_simple("store", command, std::move(handler));
        }
    }
}

void StoreFacility::save_all() {
    std::lock_guard hold(mutex_);
    for (auto& [rid, file] : files_) {
        if (!file.dirty) continue;
        // A failure is logged and the loop goes on, so one store that cannot be written does not
        // keep the others from being saved.
        if (auto saved = save(file); !saved) log::warn(STORE_TARGET, "store not saved", {log::field("error", saved.error())});
    }
}

namespace {

// The account's handle on one loaded file: every operation is a facility call on the file's resource.
class StoreFileHandle : public account::KeyValueStore {
public:
    // Shares ownership of the facility, so the id stays usable for as long as the handle lives.
    StoreFileHandle(std::shared_ptr<StoreFacility> facility, nlohmann::json rid)
        : facility_(std::move(facility)), rid_(std::move(rid)) {}

    std::optional<nlohmann::json> get(std::string_view key) const override {
        auto found = facility_->call("get", {{"rid", rid_}, {"key", key}});
        // Both a failed call and a missing key come out as none, while a stored null comes out as
        // a JSON null.
        if (!found || !(*found)[1].get<bool>()) return std::nullopt;
        return (*found)[0];
    }
    void set(std::string_view key, nlohmann::json value) override {
        // Changes the shared content in memory, so the page sees it at once; the disk gets it at
        // save() or save_all.
        facility_->call("set", {{"rid", rid_}, {"key", key}, {"value", std::move(value)}});
    }
    void remove(std::string_view key) override { facility_->call("delete", {{"rid", rid_}, {"key", key}}); }
    Expected<void, std::string> save() override {
        // Writes the whole file, including changes the page made to the same store and has not
        // saved.
        auto saved = facility_->call("save", {{"rid", rid_}});
        if (!saved) return Unexpected(std::move(saved).error());
        return {};
    }

private:
    std::shared_ptr<StoreFacility> facility_;
    nlohmann::json rid_;
};

}  // namespace

Expected<std::shared_ptr<account::KeyValueStore>, std::string> open_store_file(std::shared_ptr<StoreFacility> facility,
                                                                              const std::string& name) {
    // Calls the facility directly instead of through the registry, so the file is read on the
    // caller's own thread. A store already loaded gives back its existing id.
    auto rid = facility->call("load", {{"path", name}});
    if (!rid) return Unexpected(std::move(rid).error());
    return std::shared_ptr<account::KeyValueStore>(std::make_shared<StoreFileHandle>(std::move(facility), *rid));
}

}  // namespace tessel::shell
