// A loopback update feed for tests: an install layout in a temporary folder whose "current" is 0.5.16 (the running
// version), an archive host and a feed host (HTTPS, trusted through the test CA) offering an archive signed by a
// minisign key made at test time, and the updater configuration that points at them.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_test_server.h"
#include "update/update_fixtures.h"
#include "update/updater.h"

namespace tessel::test {

// What the feed offers: an archive of `entries` signed by `signer` (then changed by `change_archive`), served as
// `archive_reply` (its body the archive unless it has one) under the name scripts/package gives the archive of
// `version`, listed for `target`; or a feed body of its own.
struct Offer {
    std::string version = "0.6.0";
    std::vector<ArchiveEntry> entries = release_tree("0.6.0");
    const MinisignKey* signer = nullptr;  // the configured key
    std::optional<std::string> comment;   // the trusted comment; scripts/package's for `version` when not given
    std::string target = "linux-x86_64";
    std::function<void(std::string&)> change_archive;
    ServerReply archive_reply;
    std::optional<std::string> feed_body;
};

// Every file and link below `root`, with a file's bytes and a link's target.
inline std::set<std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out.insert(name + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file()) out.insert(name + " = " + slurp(it->path().string()));
        else out.insert(name + "/");
    }
    return out;
}

class UpdateFeed {
public:
    UpdateFeed(const TestCertificates& certificates, const MinisignKey& key) : certificates_(certificates), key_(key) {
        namespace fs = std::filesystem;
        root = fs::path(folder.path) / "install";
        fs::create_directories(root / "versions/0.5.16/bin");
        std::ofstream(program()) << version_program("0.5.16");
        fs::permissions(program(), fs::perms::owner_all);
        fs::create_symlink("versions/0.5.16", root / "current");
        installed = snapshot(root);
    }

    std::filesystem::path program() const { return root / "versions/0.5.16/bin/qova-tessel"; }
    std::string archive_url() const { return archive_server->url("/releases/" + archive_name); }
    std::string feed_url() const { return feed_server->url("/v1/feed/tessel/latest.json"); }

    // Makes the archive and its host and the feed's host.
    void serve(const Offer& offer) {
        archive_name = package_name(offer.version);
        const std::string file = folder.path + "/offered.tar.gz";
        write_archive(file, offer.entries);
        const std::string signature =
            (offer.signer ? offer.signer : &key_)->sign(file, false, offer.comment.value_or(package_comment(offer.version)));
        archive_bytes = slurp(file);
        if (offer.change_archive) offer.change_archive(archive_bytes);
        ServerReply reply = offer.archive_reply;
        reply.content_type = "application/gzip";
        if (reply.body.empty()) reply.body = archive_bytes;
        archive_server = host(reply);
        std::string body;
        if (offer.feed_body) {
            body = *offer.feed_body;
        } else {
            nlohmann::json manifest = {{"version", offer.version}, {"notes", "What changed"},
                                       {"pub_date", "2026-12-18T00:00:00Z"}};
            manifest["platforms"][offer.target] = {{"url", archive_url()}, {"signature", signature}};
            body = manifest.dump();
        }
        feed_server = host(ServerReply{200, body});
    }

    // A feed address nobody answers at.
    void stop_feed() { feed_server.reset(); }

    // The running version 0.5.16 in the layout, the feed served, the key, the test CA.
    update::UpdaterConfig config(const std::string& feed = {}) const {
        update::UpdaterConfig config;
        config.settings = update::UpdateSettings{{feed.empty() ? feed_url() : feed}, key_.pubkey_setting(), {}};
        config.tls = {certificates_.ca_file, std::chrono::milliseconds(5000)};
        config.current_version = "0.5.16";
        config.program = program();
        return config;
    }

    TempFolder folder;
    std::filesystem::path root;
    std::set<std::string> installed;  // the layout before any update
    std::string archive_bytes;        // as served
    std::string archive_name;         // the last segment of its address

private:
    std::unique_ptr<HttpsTestServer> host(ServerReply reply) const {
        return std::make_unique<HttpsTestServer>(certificates_.server_cert, certificates_.server_key, std::move(reply));
    }
    const TestCertificates& certificates_;
    const MinisignKey& key_;
    std::unique_ptr<HttpsTestServer> archive_server;
    std::unique_ptr<HttpsTestServer> feed_server;
};

// A suite over one feed per test; the certificates and the key are made once per suite (the tools take a while).
class UpdateFeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates = new TestCertificates();
        key = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete certificates;
        key = nullptr;
        certificates = nullptr;
    }

    inline static TestCertificates* certificates = nullptr;
    inline static MinisignKey* key = nullptr;
    UpdateFeed feed{*certificates, *key};
};

}  // namespace tessel::test
