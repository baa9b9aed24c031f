// The single-page front-end's request path rules over an asset set, and MIME types by extension.
#include "assets/asset_lookup.h"

#include "core/percent_decode.h"

#include <array>
#include <utility>

namespace tessel::assets {

namespace {

// Turns a request path into a short list of candidate keys, asks the asset source for each in turn
// and labels the first hit with a MIME type from its extension. The embedded set and other sources
// share these rules through the getter.
std::string_view extension_of(std::string_view key) {
    const size_t slash = key.rfind('/');
    const size_t dot = key.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot + 1);
}

}  // namespace

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TYPES{{
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"wasm", "application/wasm"},
    }};
    // A lower-cased copy, so "LOGO.PNG" matches "png"; only ASCII letters change.
    std::string ext(extension_of(key));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [extension, type] : TYPES)
        if (extension == ext) return type;
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetSet& set, std::string_view request_path) {
    // The getter refers to `set` without owning it, which is enough because it is used only during
    // this call.
    return serve_asset(AssetGetter([&set](std::string_view key) { return set.get(key); }), request_path);
}

std::optional<ServedAsset> serve_asset(const AssetGetter& get, std::string_view request_path) {
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // Must come before the front() below, which is undefined on an empty string. A request for "/"
    // arrives here empty and becomes "index.html".
    if (path.empty()) path = "index.html";
    if (path.front() == '/') path.erase(0, 1);

    const std::string base = "/" + path;
    // "/pipelines/abc" tries "/pipelines/abc", "/pipelines/abc.html", "/pipelines/abc/index.html",
    // then "/index.html".
    for (std::string key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
        if (auto body = get(key)) {
            // Read from the key before it is moved away. A missing "/a.js" answered by
            // "/index.html" is therefore served as HTML, not as a script.
            const std::string_view mime = mime_type_for(key);
            return ServedAsset{std::move(key), std::move(*body), mime};
        }
    }
    return std::nullopt;
}

}  // namespace tessel::assets
