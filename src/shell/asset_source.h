// Where the shell gets the front-end's files: a lookup by asset key ("/index.html", "/_app/..."), and the serving
// rule of the single-page front-end that turns a request path into the file sent. The shell's URI scheme calls it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::shell {

struct Asset {
    std::string key;  // the key that answered (after the fallbacks)
    std::string bytes;
    std::string mime_type;
};

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The decompressed contents under exactly `key`, or nothing.
    virtual std::optional<std::string> lookup(std::string_view key) const = 0;
    // The 'sha256-...' sources of the scripts, for the pages' content-security policy (empty when unknown).
    virtual std::vector<std::string> script_hashes() const { return {}; }
};

// The files of a built front-end folder on disk (the folder a front-end build writes).
std::shared_ptr<AssetSource> make_directory_asset_source(std::string folder);

// Serves a request path: one trailing "/" removed, the rest percent-decoded, empty meaning "index.html"; then
// "/<path>", "/<path>.html", "/<path>/index.html" and last "/index.html". Nothing only when even that is missing.
std::optional<Asset> serve_asset(const AssetSource& source, std::string_view request_path);

// The MIME type by file extension ("text/html", "application/javascript", ...).
std::string mime_type_for(std::string_view key);

}  // namespace tessel::shell
