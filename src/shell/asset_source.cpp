// The serving rule of the front-end's files and the on-disk asset source. See asset_source.h.
#include "shell/asset_source.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessel::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Keys never climb out of the folder: no "." or ".." segments, no NUL, no backslash.
bool safe_key(std::string_view key) {
    if (key.empty() || key[0] != '/') return false;
    if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= key.size()) {
        auto end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        auto segment = key.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

class DirectoryAssetSource final : public AssetSource {
public:
    explicit DirectoryAssetSource(std::string folder) : folder_(std::move(folder)) {}

    std::optional<std::string> lookup(std::string_view key) const override {
        if (!safe_key(key) || key.back() == '/') return std::nullopt;
        const std::string path = folder_ + std::string(key);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        std::ostringstream bytes;
        bytes << file.rdbuf();
        if (file.bad()) return std::nullopt;
        return std::move(bytes).str();
    }

private:
    std::string folder_;
};

}  // namespace

std::shared_ptr<AssetSource> make_directory_asset_source(std::string folder) {
    return std::make_shared<DirectoryAssetSource>(std::move(folder));
}

std::string mime_type_for(std::string_view key) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},          {".js", "application/javascript"}, {".mjs", "application/javascript"},
        {".css", "text/css"},            {".json", "application/json"},     {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},            {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},        {".woff", "font/woff"},            {".mp4", "video/mp4"},
        {".webm", "video/webm"},         {".wasm", "application/wasm"},     {".txt", "text/plain"},
    };
    for (const auto& [ext, type] : types) {
        std::string_view e = ext;
        if (key.size() >= e.size() && key.substr(key.size() - e.size()) == e) return type;
    }
    return "application/octet-stream";
}

std::optional<Asset> serve_asset(const AssetSource& source, std::string_view request_path) {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) path = "index.html";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    const std::string base = "/" + path;
    for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
        if (auto bytes = source.lookup(key)) return Asset{key, std::move(*bytes), mime_type_for(key)};
    }
    return std::nullopt;
}

}  // namespace tessel::shell
