// asset-pack: turns a folder of front-end files into a C++ source that defines one EmbeddedAssetSet
// (assets/embedded_asset_set.h) and a blob of brotli payloads the source includes with .incbin. Run by the build.
// Usage: asset-pack <input folder> <output .cpp> <output blob> <function name>
// The function is defined as `const tessel::assets::EmbeddedAssetSet& tessel::assets::<function name>()`.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
    std::string key;
    std::string contents;
    size_t payload = 0;
};

struct Payload {
    std::string compressed;
    size_t size = 0;
    size_t offset = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

// The source form of a script hash in a content-security policy: 'sha256-<base64 of the digest>'.
std::string csp_hash(std::string_view script) { return "'sha256-" + base64(sha256(script)) + "'"; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_extension(std::string_view key, std::initializer_list<std::string_view> extensions) {
    const std::string lowered = lower(key);
    return std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) {
        return lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0;
    });
}

// The contents of every <script> element without a src attribute, as the browser hashes them.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    const std::string lowered = lower(html);
    size_t pos = 0;
    while ((pos = lowered.find("<script", pos)) != std::string::npos) {
        const size_t after_name = pos + 7;
        const bool element = after_name < lowered.size() &&
                             (lowered[after_name] == '>' || std::isspace(static_cast<unsigned char>(lowered[after_name])));
        const size_t tag_end = lowered.find('>', after_name);
        if (!element || tag_end == std::string::npos) {
            pos = after_name;
            continue;
        }
        const std::string_view attributes = std::string_view(lowered).substr(after_name, tag_end - after_name);
        const size_t close = lowered.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        bool external = false;
        for (size_t at = attributes.find("src"); at != std::string_view::npos; at = attributes.find("src", at + 1)) {
            const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
            const size_t next = at + 3;
            const bool ends = next == attributes.size() || attributes[next] == '=' ||
                              std::isspace(static_cast<unsigned char>(attributes[next]));
            if (starts && ends) external = true;
        }
        if (!external) scripts.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return scripts;
}

// Files that are compressed already gain almost nothing from the slowest brotli levels.
int quality_for(std::string_view key) {
    return has_extension(key, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff", ".woff2", ".mp4", ".webm"})
               ? 5
               : BROTLI_MAX_QUALITY;
}

BrotliEncoderMode mode_for(std::string_view key) {
    if (has_extension(key, {".woff2"})) return BROTLI_MODE_FONT;
    if (has_extension(key, {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"})) return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

std::string compress(std::string_view key, std::string_view data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality_for(key), 22, mode_for(key), data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli could not compress " + std::string(key));
    out.resize(size);
    return out;
}

// A C++ string literal holding exactly `text`.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f && c != '?') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

// An assembler string: the blob's path inside .incbin "...".
std::string asm_path(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '"' || c == '\\') out += "\\\\\\";
        out += c;
    }
    return out;
}

void write_if_changed(const fs::path& path, const std::string& contents) {
    std::error_code error;
    if (fs::exists(path, error) && read_file(path) == contents) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 5) {
        std::cerr << "usage: asset-pack <input folder> <output .cpp> <output blob> <function name>\n";
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path output_source = argv[2];
    const fs::path output_blob = fs::absolute(argv[3]);
    const std::string function = argv[4];
    if (!fs::is_directory(input)) throw std::runtime_error(input.string() + " is not a folder");

    std::vector<PackedFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
        if (!entry.is_regular_file()) continue;
        PackedFile file;
        file.key = "/" + fs::relative(entry.path(), input).generic_string();
        file.contents = read_file(entry.path());
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });

    // One payload per distinct contents, in order of first appearance.
    std::vector<Payload> payloads;
    std::map<std::string, size_t> payload_by_digest;
    std::string blob;
    for (PackedFile& file : files) {
        const auto [it, added] = payload_by_digest.try_emplace(sha256(file.contents), payloads.size());
        file.payload = it->second;
        if (!added) continue;
        Payload payload;
        payload.compressed = compress(file.key, file.contents);
        payload.size = file.contents.size();
        payload.offset = blob.size();
        blob += payload.compressed;
        payloads.push_back(std::move(payload));
    }

    std::ostringstream src;
    src << "// Generated by asset-pack from the files of " << literal(fs::absolute(input).generic_string())
        << "; do not edit.\n";
    src << "#include \"assets/embedded_asset_set.h\"\n\n";
    const std::string blob_symbol = "tessel_asset_blob_" + function;
    // The payloads come in through the assembler: a large array literal would cost the compiler far more.
    src << "__asm__(\"  .section .rodata\\n\"\n"
        << "        \"  .balign 16\\n\"\n"
        << "        \"  .globl " << blob_symbol << "\\n\"\n"
        << "        \"  .hidden " << blob_symbol << "\\n\"\n"
        << "        \"  .type " << blob_symbol << ", @object\\n\"\n"
        << "        \"" << blob_symbol << ":\\n\"\n"
        << "        \"  .incbin \\\"" << asm_path(output_blob.generic_string()) << "\\\"\\n\"\n"
        << "        \"  .byte 0\\n\"\n"
        << "        \"  .previous\\n\");\n\n";
    src << "extern \"C\" const unsigned char " << blob_symbol << "[];\n\n";
    src << "namespace tessel::assets {\n\nnamespace {\n\n";
    src << "constexpr AssetRecord RECORDS[] = {\n";
    for (const PackedFile& file : files) src << "    {" << literal(file.key) << ", " << file.payload << "},\n";
    if (files.empty()) src << "    {\"\", 0},\n";
    src << "};\n\n";
    src << "constexpr AssetPayload PAYLOADS[] = {\n";
    for (const Payload& payload : payloads)
        src << "    {" << payload.offset << "u, " << payload.compressed.size() << "u, " << payload.size << "u},\n";
    if (payloads.empty()) src << "    {0u, 0u, 0u},\n";
    src << "};\n\n";

    std::vector<std::string> script_hashes;
    for (const PackedFile& file : files)
        if (has_extension(file.key, {".js"})) script_hashes.push_back(csp_hash(file.contents));
    src << "constexpr std::string_view SCRIPT_HASHES[] = {\n";
    for (const std::string& hash : script_hashes) src << "    " << literal(hash) << ",\n";
    if (script_hashes.empty()) src << "    \"\",\n";
    src << "};\n\n";

    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const PackedFile& file : files) {
        if (!has_extension(file.key, {".html"})) continue;
        std::vector<std::string> hashes;
        for (const std::string& script : inline_scripts(file.contents)) hashes.push_back(csp_hash(script));
        if (!hashes.empty()) pages.emplace_back(file.key, std::move(hashes));
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        src << "constexpr std::string_view PAGE_HASHES_" << i << "[] = {\n";
        for (const std::string& hash : pages[i].second) src << "    " << literal(hash) << ",\n";
        src << "};\n";
    }
    src << "constexpr PageScriptHashes PAGES[] = {\n";
    for (size_t i = 0; i < pages.size(); ++i)
        src << "    {" << literal(pages[i].first) << ", PAGE_HASHES_" << i << "},\n";
    if (pages.empty()) src << "    {\"\", {}},\n";
    src << "};\n\n";

    src << "constexpr EmbeddedAssetSet SET(std::span(RECORDS, " << files.size() << "), std::span(PAYLOADS, "
        << payloads.size() << "), " << blob_symbol << ",\n"
        << "                               std::span(SCRIPT_HASHES, " << script_hashes.size()
        << "), std::span(PAGES, " << pages.size() << "));\n\n";
    src << "}  // namespace\n\n";
    src << "const EmbeddedAssetSet& " << function << "() { return SET; }\n\n";
    src << "}  // namespace tessel::assets\n";

    write_if_changed(output_blob, blob);
    write_if_changed(output_source, src.str());
    std::cout << "asset-pack: " << files.size() << " files, " << payloads.size() << " payloads, " << blob.size()
              << " bytes, " << script_hashes.size() << " scripts\n";
    return 0;
} catch (const std::exception& error) {
    std::cerr << "asset-pack: " << error.what() << "\n";
    return 1;
}
