// See store_facility.h.
#include "shell/store_facility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_version.h"
#include "core/log.h"

namespace tessel::shell {

namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::shell::store";

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error) {
    std::filesystem::path target(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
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
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::optional<std::string> default_data_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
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
    for (const auto& part : p)
        if (part == ".." || part == ".") return Unexpected("invalid store path: " + name);
    return folder_ + "/" + p.lexically_normal().string();
}

void StoreFacility::read(File& file) {
    file.entries = nlohmann::ordered_json::object();
    file.dirty = false;
    std::ifstream in(file.path, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
        file.entries = std::move(parsed);
    } else {
        log::warn(TARGET, "store file unreadable", {log::field("path", file.path)});
    }
}

Expected<void, std::string> StoreFacility::save(File& file) {
    std::string error;
    if (!write_file_atomically(file.path, file.entries.dump(2), error))
        return Unexpected("failed to save store " + file.path + ": " + error);
    file.dirty = false;
    return {};
}

Expected<StoreFacility::File*, std::string> StoreFacility::by_rid(const nlohmann::json& args) {
    if (!args.contains("rid") || !args["rid"].is_number_unsigned()) return Unexpected(std::string("invalid args `rid`"));
    auto it = files_.find(args["rid"].get<std::uint32_t>());
    if (it == files_.end()) return Unexpected(std::string("store resource not found"));
    return &it->second;
}

FacilityOutcome StoreFacility::call(const std::string& command, const nlohmann::json& args) {
    std::lock_guard hold(mutex_);
    if (command == "load" || command == "get_store") {
        auto name = text_arg(args, "path");
        if (!name) return Unexpected(std::move(name).error());
        auto path = resolve(*name);
        if (!path) return Unexpected(std::move(path).error());
        for (auto& [rid, file] : files_)
            if (file.path == *path) return nlohmann::json(rid);
        if (command == "get_store") return facility_null();
        auto rid = next_rid_++;
        File& file = files_[rid];
        file.path = std::move(*path);
        read(file);
        return nlohmann::json(rid);
    }
    auto found = by_rid(args);
    if (!found) return Unexpected(std::move(found).error());
    File& file = **found;
    auto& entries = file.entries;
    if (command == "get" || command == "set" || command == "has" || command == "delete") {
        auto key = text_arg(args, "key");
        if (!key) return Unexpected(std::move(key).error());
        if (command == "get") {
            if (!entries.contains(*key)) return nlohmann::json::array({nullptr, false});
            return nlohmann::json::array({nlohmann::json::parse(entries[*key].dump()), true});
        }
        if (command == "set") {
            entries[*key] = nlohmann::ordered_json::parse(args.value("value", nlohmann::json()).dump());
            file.dirty = true;
            return facility_null();
        }
        if (command == "has") return nlohmann::json(entries.contains(*key));
        bool removed = entries.erase(*key) > 0;
        file.dirty = file.dirty || removed;
        return nlohmann::json(removed);
    }
    if (command == "keys" || command == "values" || command == "entries") {
        auto list = nlohmann::json::array();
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
        entries = nlohmann::ordered_json::object();
        file.dirty = true;
        return facility_null();
    }
    if (command == "reload") {
        read(file);
        return facility_null();
    }
    if (command == "save") {
        auto saved = save(file);
        if (!saved) return Unexpected(std::move(saved).error());
        return facility_null();
    }
    return facility_error("Command plugin:store|" + command + " not found");
}

void StoreFacility::register_commands(FacilityRegistry& registry) {
    for (const char* command : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                                "reload", "reset", "save", "set", "values"}) {
        registry.add_simple("store", command, [this, name = std::string(command)](const nlohmann::json& args,
                                                                                  const CallSource&) {
            return call(name, args);
        });
    }
}

void StoreFacility::save_all() {
    std::lock_guard hold(mutex_);
    for (auto& [rid, file] : files_) {
        if (!file.dirty) continue;
        if (auto saved = save(file); !saved) log::warn(TARGET, "store not saved", {log::field("error", saved.error())});
    }
}

namespace {

// The account's handle on one loaded file: every operation is a facility call on the file's resource.
class StoreFileHandle : public account::KeyValueStore {
public:
    StoreFileHandle(std::shared_ptr<StoreFacility> facility, nlohmann::json rid)
        : facility_(std::move(facility)), rid_(std::move(rid)) {}

    std::optional<nlohmann::json> get(std::string_view key) const override {
        auto found = facility_->call("get", {{"rid", rid_}, {"key", key}});
        if (!found || !(*found)[1].get<bool>()) return std::nullopt;
        return (*found)[0];
    }
    void set(std::string_view key, nlohmann::json value) override {
        facility_->call("set", {{"rid", rid_}, {"key", key}, {"value", std::move(value)}});
    }
    void remove(std::string_view key) override { facility_->call("delete", {{"rid", rid_}, {"key", key}}); }
    Expected<void, std::string> save() override {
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
    auto rid = facility->call("load", {{"path", name}});
    if (!rid) return Unexpected(std::move(rid).error());
    return std::shared_ptr<account::KeyValueStore>(std::make_shared<StoreFileHandle>(std::move(facility), *rid));
}

}  // namespace tessel::shell
