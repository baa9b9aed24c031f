// The programs that play audio on the default playback device, for the application input's picker, and their
// icons as Base64 PNG, extracted once per program and cached. Called by the application commands.
#pragma once

#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

struct AudioApplication {
    std::string bundle_id;           // the executable's file name as stored on disk
    std::string name;                // the file name without a final lower-case ".exe"
    std::optional<std::string> icon;  // never filled by the listing
};

nlohmann::ordered_json to_json(const AudioApplication& application);

// The display name of an executable file name: a final ".exe" (exactly, lower case) removed once.
std::string application_display_name(const std::string& file_name);

// The file name of a program's path, after its last '/' or '\' (the name the list of applications goes by).
std::string program_file_name(const std::string& path);

// The executables seen by listings and the icons extracted for them.
class AudioApplicationCatalog {
public:
    // Programs with a session on the default playback device, once per file name, ordered case-insensitively by
    // name; the platform's session error as Host "wasapi sessions: {error}".
    Expected<std::vector<AudioApplication>, AudioError> enumerate(AudioHost& host);
    // id -> Base64 PNG for every requested id with an icon; unknown ids are skipped and not cached.
    std::map<std::string, std::string> collect_icons(AudioHost& host, const std::vector<std::string>& ids);

private:
    std::mutex image_paths_mutex_;
    std::map<std::string, ApplicationImage> image_paths_;  // file name -> executable (APP_IMAGE_PATHS)
    std::mutex icon_cache_mutex_;
    std::map<std::string, std::optional<std::string>> icon_cache_;  // id -> icon or a failed extraction
};

}  // namespace tessel
