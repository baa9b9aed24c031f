// The front-end's files compiled into the program: brotli payloads (identical files share one), looked up by exact
// asset key ("/index.html", "/_app/version.json"), with the SHA-256 hashes of the scripts for the content-security
// policy. Sets are generated at build time by tools/asset-pack; the desktop shell serves one through asset_lookup.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::assets {

// One file of a set: its key and the payload holding its contents.
struct AssetRecord {
    std::string_view key;
    std::uint32_t payload;
};

// One compressed payload inside the set's blob.
struct AssetPayload {
    std::uint64_t offset;
    std::uint32_t compressed_size;
    std::uint32_t size;  // of the decompressed contents
};

// The hashes of the inline scripts of one page, for a policy that allows exactly those.
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

class EmbeddedAssetSet {
public:
    // `records` sorted by the bytes of their keys; `blob` holds the payloads.
    constexpr EmbeddedAssetSet(std::span<const AssetRecord> records, std::span<const AssetPayload> payloads,
                               const unsigned char* blob, std::span<const std::string_view> script_hashes,
                               std::span<const PageScriptHashes> page_hashes)
        : records_(records), payloads_(payloads), blob_(blob), script_hashes_(script_hashes),
          page_hashes_(page_hashes) {}

    // The decompressed contents of the file under `key`, or nothing when the set has no such key.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Every file, in key order.
    std::span<const AssetRecord> records() const { return records_; }
    std::size_t payload_count() const { return payloads_.size(); }

    // "'sha256-<base64>'" for every script file (key ending ".js"), in key order.
    std::span<const std::string_view> script_hashes() const { return script_hashes_; }
    // The same form for the inline <script> elements of a page ("/index.html"); empty for a page without any.
    std::span<const std::string_view> page_script_hashes(std::string_view page) const;

private:
    const AssetRecord* find(std::string_view key) const;

    std::span<const AssetRecord> records_;
    std::span<const AssetPayload> payloads_;
    const unsigned char* blob_;
    std::span<const std::string_view> script_hashes_;
    std::span<const PageScriptHashes> page_hashes_;
};

}  // namespace tessel::assets
