// Lookup and brotli decompression of one embedded asset set.
#include "assets/embedded_asset_set.h"

#include <algorithm>

#include <brotli/decode.h>

namespace tessel::assets {

const AssetRecord* EmbeddedAssetSet::find(std::string_view key) const {
    const auto it = std::lower_bound(records_.begin(), records_.end(), key,
                                     [](const AssetRecord& record, std::string_view k) { return record.key < k; });
    if (it == records_.end() || it->key != key) return nullptr;
    return &*it;
}

bool EmbeddedAssetSet::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssetSet::get(std::string_view key) const {
    const AssetRecord* record = find(key);
    if (record == nullptr) return std::nullopt;
    const AssetPayload& payload = payloads_[record->payload];
    std::string out(payload.size, '\0');
    size_t decoded = out.size();
    // The packer wrote every payload from the file it describes; a payload that does not decode to its recorded
    // size means the program itself is damaged.
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        payload.compressed_size, blob_ + payload.offset, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != payload.size) return std::nullopt;
    return out;
}

std::span<const std::string_view> EmbeddedAssetSet::page_script_hashes(std::string_view page) const {
    for (const PageScriptHashes& entry : page_hashes_)
        if (entry.page == page) return entry.hashes;
    return {};
}

}  // namespace tessel::assets
