// See updater.h.
#include "update/updater.h"

#include <unistd.h>

#include "core/app_version.h"
#include "update/archive_unpack.h"
#include "update/install_layout.h"
#include "update/minisign.h"
#include "update/semantic_version.h"
#include "web/https_client.h"
#include "web/https_url.h"

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

// Archives are large; the feed's manifest is not.
constexpr std::uint64_t ARCHIVE_LIMIT = std::uint64_t(2) << 30;
constexpr std::uint64_t MANIFEST_LIMIT = 1 << 20;

const char* step_name(web::HttpsStep step) {
    switch (step) {
        case web::HttpsStep::ServerName: return "server name";
        case web::HttpsStep::Resolve: return "name look-up";
        case web::HttpsStep::Connect: return "connect";
        case web::HttpsStep::Handshake: return "TLS handshake";
        case web::HttpsStep::Write: return "sending the request";
        case web::HttpsStep::ReadHeader: return "reading the answer";
        case web::HttpsStep::ReadBody: return "reading the answer's body";
        case web::HttpsStep::File: return "writing the file";
    }
    return "request";
}

UpdateCause cause_of(const web::HttpsFailure& failure, const std::string& url) {
    std::string text = std::string(step_name(failure.step)) + " failed for " + url + ": " +
                       (failure.timed_out ? std::string("timed out") : failure.error.message());
    std::string debug = std::string("Https { step: \"") + step_name(failure.step) + "\", error: \"" +
                        failure.error.category().name() + ":" + std::to_string(failure.error.value()) +
                        "\", timed_out: " + (failure.timed_out ? "true" : "false") + " }";
    return {std::move(text), std::move(debug)};
}

Expected<web::HttpsClient, UpdateError> client_for(const web::TlsPolicy& policy) {
    auto client = web::HttpsClient::create(policy);
    if (!client) {
        const auto& error = client.error();
        const std::string where = error.file.empty() ? "the system's trusted certificates" : error.file;
        return Unexpected(update_error("cannot load " + where + ": " + error.reason, "Tls(\"" + error.reason + "\")"));
    }
    return *client;
}

std::optional<web::HttpsRequest> request_for(const std::string& url, std::uint64_t limit) {
    auto parsed = web::parse_https_url(url);
    if (!parsed) return std::nullopt;
    web::HttpsRequest request;
    request.address = parsed->address;
    request.target = parsed->target;
    request.body_limit = limit;
    return request;
}

// Removes a folder when the attempt ends, however it ends.
struct FolderRemoval {
    fs::path folder;
    ~FolderRemoval() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

}  // namespace

UpdaterConfig compiled_updater_config() {
    UpdaterConfig config;
    config.settings = compiled_update_settings();
    config.current_version = std::string(APP_VERSION);
    std::error_code ec;
    config.program = fs::read_symlink("/proc/self/exe", ec);
    return config;
}

Expected<std::optional<Release>, UpdateError> Updater::check() const {
    const auto running = parse_semantic_version(config_.current_version);
    if (!running)
        return Unexpected(update_error("the running version \"" + config_.current_version + "\" is not a semantic version",
                                       "InvalidCurrentVersion"));
    auto client = client_for(config_.tls);
    if (!client) return Unexpected(client.error());

    std::vector<UpdateCause> causes;
    for (const std::string& endpoint : config_.settings.endpoints) {
        auto request = request_for(endpoint, MANIFEST_LIMIT);
        if (!request) {
            causes.push_back({"the feed address is not an https address: " + endpoint, "InvalidUrl"});
            continue;
        }
        request->headers.push_back({"Accept", "application/json"});
        auto answer = client->send_blocking(*request);
        if (!answer) {
            causes.push_back(cause_of(answer.error(), endpoint));
            continue;
        }
        if (!answer->success()) {
            causes.push_back({"the feed answered " + web::status_text(answer->status),
                              "Status(" + std::to_string(answer->status) + ")"});
            continue;
        }
        if (!answer->body) {
            causes.push_back(cause_of(*answer->body_failure, endpoint));
            continue;
        }
        auto manifest = read_release_manifest(*answer->body, config_.target);
        if (!manifest) {
            // A manifest without this target is an answer, not a failure to reach the feed: it ends the check.
            if (manifest.error().text != RELEASE_NOT_FOUND) return Unexpected(manifest.error());
            for (auto& cause : manifest.error().causes) causes.push_back(std::move(cause));
            continue;
        }
        const auto offered = parse_semantic_version(manifest->version);
        if (compare_versions(*offered, *running) <= 0) return std::optional<Release>{};
        return std::optional<Release>(Release{config_.current_version, std::move(*manifest)});
    }
    return Unexpected(update_error(RELEASE_NOT_FOUND, "ReleaseNotFound", std::move(causes)));
}

Expected<void, UpdateError> Updater::download_and_install(const Release& release, const DownloadEvents& events) const {
    const auto layout = InstallLayout::of_program(config_.program);
    if (!layout)
        return Unexpected(update_error("This copy of Qova Tessel is not installed in a versions folder (" +
                                           config_.program.string() +
                                           "), so it cannot update itself; install it with bin/qova-tessel-install",
                                       "NotInstalled"));
    // The key and the signature are read before anything is downloaded: a build without a key installs nothing.
    auto key = decode_public_key(config_.settings.pubkey);
    if (!key) return Unexpected(key.error());
    auto signature = decode_signature(release.manifest.signature);
    if (!signature) return Unexpected(signature.error());
    auto request = request_for(release.manifest.url, ARCHIVE_LIMIT);
    if (!request)
        return Unexpected(update_error("The update archive's address is not an https address: " + release.manifest.url,
                                       "InvalidUrl"));
    auto client = client_for(config_.tls);
    if (!client) return Unexpected(client.error());

    auto work = layout->make_work_folder();
    if (!work) return Unexpected(work.error());
    const FolderRemoval removal{*work};
    const fs::path archive = *work / "update.tar.gz";

    std::uint64_t reported = 0;
    bool started = false;
    auto download = client->download_blocking(*request, archive.string(), [&](const web::DownloadProgress& seen) {
        if (!started) {
            started = true;
            if (events.started) events.started(seen.total);
        }
        if (seen.received > reported) {
            if (events.progress) events.progress(seen.received - reported);
            reported = seen.received;
        }
    });
    if (!download)
        return Unexpected(update_error("The update archive could not be downloaded", "Download",
                                       {cause_of(download.error(), release.manifest.url)}));
    if (download->status < 200 || download->status > 299)
        return Unexpected(update_error("The update archive could not be downloaded: " + web::status_text(download->status),
                                       "Status(" + std::to_string(download->status) + ")"));
    if (events.finished) events.finished();

    // Nothing of the archive is read as an archive before its signature verifies.
    if (auto verified = verify_file(archive.string(), *signature, *key); !verified) return Unexpected(verified.error());
    const fs::path tree = *work / "tree";
    if (auto unpacked = unpack_archive(archive, tree); !unpacked) return Unexpected(unpacked.error());
    if (::access((tree / "bin" / "qova-tessel").c_str(), X_OK) != 0)
        return Unexpected(update_error("The update archive was refused: it holds no program bin/qova-tessel",
                                       "UnsafeArchive(\"no program\")"));
    return layout->install(tree, release.manifest.version);
}

nlohmann::json release_metadata(const Release& release) {
    auto optional = [](const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); };
    return nlohmann::json{{"currentVersion", release.current_version},
                          {"version", release.manifest.version},
                          {"date", optional(release.manifest.pub_date)},
                          {"body", optional(release.manifest.notes)},
                          {"rawJson", release.manifest.raw}};
}

}  // namespace tessel::update
