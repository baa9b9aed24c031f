// Listing of audio applications and their icon cache.
// Called by list_audio_applications and get_app_icons on the event-loop thread.
#include "io/device/audio_applications.h"

#include "core/utf8.h"
#include "io/device/icon_png.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

namespace tessel {
namespace {

// Full Unicode lower-casing of UTF-8 text (through the C.UTF-8 tables); invalid bytes pass unchanged.
std::string lower_case(const std::string& text) {
    // Created on the first call and kept for the life of the process. If the locale cannot be
    // created, the handle stays null and the fallback below lowers only ASCII letters.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, length] = decode_utf8_at(text, i);
        // A zero length marks a byte that cannot be decoded; copying it and stepping one byte
        // keeps the loop moving forward.
        if (length == 0) {
            out += text[i++];
            continue;
        }
        const char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8))
                                    : (c < 0x80 ? static_cast<char32_t>(std::tolower(int(c))) : c);
        append_utf8(out, lower);
        i += length;
    }
    return out;
}

}  // namespace

std::string program_file_name(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

nlohmann::ordered_json to_json(const AudioApplication& application) {
    nlohmann::ordered_json out;
    out["bundleId"] = application.bundle_id;
    out["name"] = application.name;
    if (application.icon) out["icon"] = *application.icon;
    return out;
}

std::string application_display_name(const std::string& file_name) {
    // "player.exe" gives "player", "a.exe.exe" gives "a.exe", and "Player.EXE" stays whole.
    if (file_name.size() >= 4 && file_name.ends_with(".exe")) return file_name.substr(0, file_name.size() - 4);
    return file_name;
}

Expected<std::vector<AudioApplication>, AudioError> AudioApplicationCatalog::enumerate(AudioHost& host) {
    auto sessions = host.audio_sessions();
    if (!sessions) return Unexpected(AudioError::host("wasapi sessions: " + sessions.error().display()));
    std::set<std::string> listed;
    std::vector<AudioApplication> out;
    for (const auto& session : *sessions) {
        if (session.system_sounds || session.process_id == 0) continue;
        auto path = host.process_image_path(session.process_id);
        if (!path) continue;
        // Executable names are bytes: listed (and matched again for capture) in their lossy UTF-8 form.
        std::string file = utf8_lossy(program_file_name(*path));
        // Several sessions with one file name give one entry: the first wins, and its path and
        // icon name are the ones stored.
        if (!listed.insert(file).second) continue;
        {
            std::lock_guard lock(image_paths_mutex_);
            // Overwrites what an earlier listing stored, so an icon lookup uses the path from the
            // latest listing that saw this name.
            image_paths_.insert_or_assign(file, ApplicationImage{*path, session.icon_name});
        }
        out.push_back(AudioApplication{file, application_display_name(file), std::nullopt});
    }
    // Names that differ only in case compare as equal, so the stable sort leaves them in session
    // order.
    std::stable_sort(out.begin(), out.end(), [](const AudioApplication& a, const AudioApplication& b) {
        return lower_case(a.name) < lower_case(b.name);
    });
    return out;
}

std::map<std::string, std::string> AudioApplicationCatalog::collect_icons(AudioHost& host,
                                                                         const std::vector<std::string>& ids) {
    std::map<std::string, std::string> result;
    std::vector<std::pair<std::string, ApplicationImage>> pending;
    {
        // Both maps are read in one step; scoped_lock acquires the two mutexes with deadlock
        // avoidance.
        std::scoped_lock lock(image_paths_mutex_, icon_cache_mutex_);
        for (const auto& id : ids) {
            if (auto cached = icon_cache_.find(id); cached != icon_cache_.end()) {
                // A cached entry without a value records a failed extraction: the id is left out
                // of the result and not tried again.
                if (cached->second) result[id] = *cached->second;
                continue;
            }
            // The image is copied because the map may change once the locks are released.
            if (auto image = image_paths_.find(id); image != image_paths_.end()) pending.emplace_back(id, image->second);
        }
    }
    // Extraction runs without either lock held.
    for (const auto& [id, image] : pending) {
        std::optional<std::string> icon;
        if (auto pixels = host.application_icon(image)) icon = icon_png_base64(std::move(*pixels));
        if (icon) result[id] = *icon;
        std::lock_guard lock(icon_cache_mutex_);
        // Failures are stored too, as an empty optional. The icon is moved only here, after the
        // result has taken its copy.
        icon_cache_.insert_or_assign(id, std::move(icon));
    }
    return result;
}

}  // namespace tessel
