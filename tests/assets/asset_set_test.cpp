// The asset packer and lookup: every file of a folder comes back byte for byte, identical files share a payload,
// script hashes equal what `openssl dgst -sha256 -binary | base64` gives, and request paths follow the single-page
// front-end's fallback to "/index.html". Runs on a fixture folder and on the front-end packed into the program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "assets/asset_lookup.h"
#include "assets/embedded_asset_set.h"
#include "assets/frontend_assets.h"
#include "support/tool_run.h"

namespace tessel::assets {
// Declared by hand, and outside the unnamed namespace, so that it links to a definition in another
// translation unit.
const EmbeddedAssetSet& fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using tessel::assets::EmbeddedAssetSet;
using tessel::assets::fixture_assets;
using tessel::assets::frontend_assets;
using tessel::assets::mime_type_for;
using tessel::assets::serve_asset;

// Binary mode keeps the bytes untouched. A file that cannot be opened reads as an empty string,
// just like an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the keys the set is expected to use: a leading slash, then the path relative to the root
// with forward slashes on any platform. The map also sorts them, which expect_round_trip relies on
// when it compares key order.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    return files;
}

// What the openssl tool says, in a policy's source form.
std::string openssl_csp_hash(std::string_view contents) {
    // The process id keeps test programs running side by side from sharing the file. Calls within
    // one process reuse the name, so each must finish before the next starts.
    const fs::path file = fs::temp_directory_path() / ("tessel-asset-hash-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(file, std::ios::binary) << contents;
    const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
    std::string out = tessel::test::command_output(command).out;
    fs::remove(file);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return "'sha256-" + out + "'";
}

// Every file comes back byte for byte, the set holds no other key, and identical files share one payload.
void expect_round_trip(const EmbeddedAssetSet& set, const fs::path& folder) {
    const auto files = files_below(folder);
    ASSERT_FALSE(files.empty());
    std::set<std::string> distinct;
    for (const auto& [key, contents] : files) {
        SCOPED_TRACE(key);
        distinct.insert(contents);
        const auto got = set.get(key);
        // Fatal so that the next line never reads an empty optional. It leaves only this helper;
        // the calling test goes on.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, contents);
    }
    std::vector<std::string> keys;
    for (const auto& record : set.records()) keys.emplace_back(record.key);
    std::vector<std::string> expected;
    for (const auto& [key, contents] : files) expected.push_back(key);
    // Comparing whole lists catches extra and missing keys, and also requires the records to be in
    // sorted key order.
    EXPECT_EQ(keys, expected);
    // Counting distinct contents gives the payloads expected when identical files are stored once.
    EXPECT_EQ(set.payload_count(), distinct.size());
}

// One hash per script file, in key order, each the openssl tool's digest of that file.
void expect_script_hashes(const EmbeddedAssetSet& set) {
    std::vector<std::string> expected;
    for (const auto& record : set.records()) {
        const std::string_view key = record.key;
        // The length test comes first because size() - 3 would wrap around on a shorter key and
        // make substr throw.
        if (key.size() > 3 && key.substr(key.size() - 3) == ".js") expected.push_back(openssl_csp_hash(*set.get(key)));
    }
    // Without a script both lists would be empty and the comparison below would prove nothing.
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> hashes(set.script_hashes().begin(), set.script_hashes().end());
    EXPECT_EQ(hashes, expected);
    // A SHA-256 digest is 32 bytes, which base64 turns into 44 characters; the opening quote with
    // "sha256-" adds 8 and the closing quote 1, giving 53.
    for (const std::string& hash : hashes) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AssetSet, EveryFixtureFileRoundTripsAndIdenticalFilesSharePayloads) {
    expect_round_trip(fixture_assets(), TESSEL_ASSET_FIXTURE);
    // The fixture's two font files are byte-identical: twelve files, eleven payloads.
    EXPECT_EQ(fixture_assets().records().size(), 12u);
    EXPECT_EQ(fixture_assets().payload_count(), 11u);
    EXPECT_EQ(fixture_assets().get("/fonts/font.woff2"), fixture_assets().get("/_app/immutable/assets/font.woff2"));
    // An empty file is present with empty contents, which differs from the empty optional of an
    // unknown key.
    EXPECT_EQ(fixture_assets().get("/empty.txt"), std::string());
}

// The set does no path handling of its own: "/guide" misses here, although serve_asset turns it
// into "/guide/index.html".
TEST(AssetSet, ExactKeysOnly) {
    const EmbeddedAssetSet& set = fixture_assets();
    for (const char* key : {"index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html", "/guide", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(set.get(key).has_value());
        EXPECT_FALSE(set.contains(key));
    }
    EXPECT_TRUE(set.contains("/guide/index.html"));
}

TEST(AssetSet, ScriptHashesEqualOpensslForEveryScriptFile) {
    expect_script_hashes(fixture_assets());
    EXPECT_EQ(fixture_assets().script_hashes().size(), 3u);
}

TEST(AssetSet, InlineScriptsOfPagesAreHashedAsTheBrowserSeesThem) {
    const auto hashes = fixture_assets().page_script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    // The line breaks and tabs between the tags belong to the hashed text; trimming them would
    // give a hash that does not match.
    EXPECT_EQ(hashes[0], openssl_csp_hash("\n\t\t\twindow.__booted = true;\n\t\t"));
    EXPECT_EQ(hashes[1], openssl_csp_hash("console.log(\"second\")"));
    // A page without inline scripts and a page that does not exist both give an empty list.
    EXPECT_TRUE(fixture_assets().page_script_hashes("/about.html").empty());
    EXPECT_TRUE(fixture_assets().page_script_hashes("/missing.html").empty());
}

// A path may match a file as it stands, with ".html" added, or with "/index.html" added, and a
// trailing slash is ignored. Percent escapes are decoded, so "%5F" becomes an underscore. Broken
// escapes such as "%2" and "%zz", and "/../about", end at the index page instead of failing.
TEST(AssetLookup, RequestPathsFollowTheSinglePageFallback) {
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/about.html", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/pipelines/abc", "/index.html"},
        {"/pipelines/abc/", "/index.html"},
        {"/settings", "/index.html"},
        {"/_app/env.js", "/_app/env.js"},
        {"/_app/env.js/", "/_app/env.js"},
        {"/%5Fapp/version.json", "/_app/version.json"},
        {"/guide/clip%20one.webm", "/guide/clip one.webm"},
        {"/guide/clip one.webm", "/guide/clip one.webm"},
        {"/guide/clip%2", "/index.html"},
        {"/guide/clip%zz", "/index.html"},
        {"/../about", "/index.html"},
        {"/fonts/font.woff2", "/fonts/font.woff2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = serve_asset(fixture_assets(), c.path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->body, *fixture_assets().get(c.key));
        // The type follows the file found, not the request: "/about" has no extension, yet is
        // served as HTML.
        EXPECT_EQ(served->mime_type, mime_type_for(c.key));
    }
}

// The fallback needs "/index.html" in the set; without it the caller gets an empty optional.
TEST(AssetLookup, NothingWhenTheSetHasNoIndexPage) {
    const EmbeddedAssetSet empty({}, {}, nullptr, {}, {});
    EXPECT_FALSE(serve_asset(empty, "/").has_value());
    EXPECT_FALSE(serve_asset(empty, "/pipelines/abc").has_value());
}

// Extensions match in any letter case ("/logo.PNG"), and a dot in a folder name does not count as
// one ("/dir.d/noextension").
TEST(AssetLookup, MimeTypesByExtension) {
    const struct {
        const char* key;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/_app/immutable/entry/start.js", "text/javascript; charset=utf-8"},
        {"/_app/immutable/assets/0.css", "text/css; charset=utf-8"},
        {"/_app/version.json", "application/json"},
        {"/icon.svg", "image/svg+xml"},
        {"/logo.PNG", "image/png"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/fonts/a.woff", "font/woff"},
        {"/wiki/a.mp4", "video/mp4"},
        {"/wiki/a.webm", "video/webm"},
        {"/noextension", "application/octet-stream"},
        {"/dir.d/noextension", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mime_type_for(c.key), c.type);
    }
}

// The key is known but its stored bytes cannot be unpacked; get then answers as for an unknown key
// and does not hand out the raw bytes.
TEST(AssetSet, DamagedPayloadGivesNothing) {
    static constexpr unsigned char garbage[] = {0xff, 0xfe, 0xfd, 0x00, 0x13};
    static constexpr tessel::assets::AssetRecord records[] = {{"/a.txt", 0}};
    static constexpr tessel::assets::AssetPayload payloads[] = {{0, sizeof garbage, 10}};
    const EmbeddedAssetSet set(records, payloads, garbage, {}, {});
    EXPECT_FALSE(set.get("/a.txt").has_value());
}

// The front-end as packed into the program from the build's copy of ui/build.
TEST(FrontendAssets, EveryFileOfTheFrontEndBuildRoundTrips) {
    expect_round_trip(frontend_assets(), TESSEL_FRONTEND_SNAPSHOT);
    // The round trip only compares the set with its folder, so a build lacking these two files
    // would pass it; they are asked for by name.
    EXPECT_TRUE(frontend_assets().contains("/index.html"));
    EXPECT_TRUE(frontend_assets().contains("/_app/version.json"));
}

TEST(FrontendAssets, ScriptHashesEqualOpensslAndCoverTheBootScript) {
    expect_script_hashes(frontend_assets());
    // The page's inline boot script needs its own hash under a policy without 'unsafe-inline'.
    EXPECT_FALSE(frontend_assets().page_script_hashes("/index.html").empty());
}

// None of these routes names a packed file, so each must receive the index page's bytes for the
// front-end to route on the client.
TEST(FrontendAssets, ClientSideRoutesLoadTheIndexPage) {
    const auto index = frontend_assets().get("/index.html");
    ASSERT_TRUE(index.has_value());
    for (const char* route : {"/", "/pipelines/abc", "/logs", "/settings/", "/no/such/route"}) {
        SCOPED_TRACE(route);
        const auto served = serve_asset(frontend_assets(), route);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->body, *index);
        EXPECT_EQ(served->mime_type, "text/html; charset=utf-8");
    }
}

}  // namespace
