// The packed and the on-disk asset sources. See asset_source.h.
#include "shell/asset_source.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "assets/frontend_assets.h"

namespace tessel::shell {

namespace {

// Stateless: the hashes come ready with the packed set, so the served body is not needed to work
// them out.
class EmbeddedAssetSource final : public AssetSource {
public:
    std::optional<assets::ServedAsset> serve(std::string_view request_path) const override {
        return assets::serve_asset(assets::frontend_assets(), request_path);
    }
    std::vector<std::string> script_hashes(std::string_view key, const std::string&) const override {
        const auto& set = assets::frontend_assets();
        std::vector<std::string> out(set.script_hashes().begin(), set.script_hashes().end());
        // The set-wide script hashes come first, then those belonging to this page alone.
        for (auto hash : set.page_script_hashes(key)) out.emplace_back(hash);
        return out;
    }
};

// Keys never climb out of the folder: no "." or ".." segments, no NUL, no backslash.
bool safe_key(std::string_view key) {
    // The key is appended straight to the folder's name, so it must bring its own leading slash; a
    // trailing one would name a folder.
    if (key.empty() || key[0] != '/' || key.back() == '/') return false;
    if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= key.size()) {
        auto end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        // Whole segments are compared, so "/a..b" passes, while "/a/../b" yields "a" and then
        // "..", and is refused. The last segment ends at key.size(), which puts start past the end
        // and stops the loop.
        auto segment = key.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Reads the disk anew for every key asked of it and keeps no contents itself, so a rebuilt
// front-end needs no restart of this source.
class DirectoryAssetSource final : public AssetSource {
public:
    explicit DirectoryAssetSource(std::string folder) : folder_(std::move(folder)) {}

    std::optional<assets::ServedAsset> serve(std::string_view request_path) const override {
        return assets::serve_asset(assets::AssetGetter([this](std::string_view key) { return read(key); }),
                                   request_path);
    }
    // Scripts files are allowed by 'self'; the page's inline scripts by their hashes.
    std::vector<std::string> script_hashes(std::string_view, const std::string& body) const override {
        return inline_script_hashes(body);
    }

private:
    std::optional<std::string> read(std::string_view key) const {
        if (!safe_key(key)) return std::nullopt;
        const std::string path = folder_ + std::string(key);
        std::error_code ec;
        // The error_code form makes a missing or unreachable path an ordinary "not found" instead
        // of an exception. Folders are turned away here too.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        std::ifstream file(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        // Tests file, not bytes: inserting an empty buffer sets the fail bit on bytes, so testing
        // that would make an empty file look missing.
        if (!file) return std::nullopt;
        return std::move(bytes).str();
    }

    std::string folder_;
};

}  // namespace

std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> hashes;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        auto tag_end = html.find('>', pos);
        // An unfinished tag or element ends the scan; the hashes found so far are still returned.
        if (tag_end == std::string::npos) break;
        auto close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        // Elements with a src attribute are skipped, as their content is not an inline script.
        if (std::string_view(html).substr(pos, tag_end - pos).find(" src=") == std::string_view::npos) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            // The hash must cover the exact bytes between the tags, whitespace included, or the
            // browser will not match it. For "<script>a()</script>", tag_end is 7 and close is 11,
            // which gives the 3 bytes from 8.
            const auto script = std::string_view(html).substr(tag_end + 1, close - tag_end - 1);
            EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr);
            // A SHA-256 digest of 32 bytes encodes to 44 characters and a closing NUL, which fits;
            // n leaves the NUL out.
            unsigned char encoded[64] = {};
            int n = EVP_EncodeBlock(encoded, digest, int(size));
            hashes.push_back("'sha256-" + std::string(reinterpret_cast<char*>(encoded), std::size_t(n)) + "'");
        }
        // Resuming at the closing tag cannot find the same element again, since "</script>" does
        // not contain "<script".
        pos = close;
    }
    return hashes;
}

std::shared_ptr<AssetSource> make_embedded_asset_source() { return std::make_shared<EmbeddedAssetSource>(); }

std::shared_ptr<AssetSource> make_directory_asset_source(std::string folder) {
    return std::make_shared<DirectoryAssetSource>(std::move(folder));
}

}  // namespace tessel::shell
