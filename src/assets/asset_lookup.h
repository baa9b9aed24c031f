// How the desktop shell answers a request of its own scheme from an asset set: the path rules of the single-page
// front-end (every client-side route loads "/index.html") and the MIME type of the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/embedded_asset_set.h"

namespace tessel::assets {

struct ServedAsset {
    std::string key;             // the key that answered ("/index.html" for a client-side route)
    std::string body;            // decompressed contents
    std::string_view mime_type;  // from the key's extension, e.g. "text/html; charset=utf-8"
};

// `request_path` is the path of the request URI (no query, no fragment), still percent-encoded, e.g.
// "/pipelines/abc" or "/_app/immutable/entry/start.js". One trailing "/" is removed and the rest percent-decoded;
// an empty path stands for "index.html". Tried in order: "/<path>", "/<path>.html", "/<path>/index.html", and
// last "/index.html". Nothing only when the set has none of them.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetSet& set, std::string_view request_path);

// The same rules over any exact-key lookup (the shell's folder source for development and tests).
using AssetGetter = std::function<std::optional<std::string>(std::string_view key)>;
std::optional<ServedAsset> serve_asset(const AssetGetter& get, std::string_view request_path);

// The MIME type for a key by its extension; "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view key);

}  // namespace tessel::assets
