// Where the shell gets the front-end's files: the set packed into the program, or (for development and tests) a
// built front-end folder on disk named by TESSEL_FRONTEND_DIR. Both answer a request path with the single-page
// front-end's rules (every client-side route loads "/index.html"). The shell's URI scheme calls it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_lookup.h"

namespace tessel::shell {

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The file answering `request_path` (still percent-encoded), or nothing.
    virtual std::optional<assets::ServedAsset> serve(std::string_view request_path) const = 0;
    // The 'sha256-...' sources of the scripts the page `key` (served as `body`) may run, for its content-security
    // policy: the script files and the page's inline scripts.
    virtual std::vector<std::string> script_hashes(std::string_view key, const std::string& body) const = 0;
};

// The front-end packed into the program.
std::shared_ptr<AssetSource> make_embedded_asset_source();
// The files of a built front-end folder; keys never leave it.
std::shared_ptr<AssetSource> make_directory_asset_source(std::string folder);

// The 'sha256-<base64>' sources of the inline <script> elements of an HTML page.
std::vector<std::string> inline_script_hashes(const std::string& html);

}  // namespace tessel::shell
