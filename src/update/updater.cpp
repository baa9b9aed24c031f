// See updater.h.
#include "update/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/app_version.h"
#include "update/archive_unpack.h"
#include "update/install_layout.h"
#include "update/minisign.h"
#include "core/semantic_version.h"
#include "web/https_client.h"
#include "web/https_url.h"

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

// Archives are large; the feed's manifest is not.
constexpr std::uint64_t ARCHIVE_LIMIT = std::uint64_t(2) << 30;
// 1 MiB, or 1048576 bytes, handed to the request as its body limit.
constexpr std::uint64_t MANIFEST_LIMIT = 1 << 20;
// A release's JSON (its notes and the list of its files) is small; the notes the page shows are smaller still.
constexpr std::uint64_t RELEASE_LIMIT = 1 << 20;
// Counted in bytes after trimming; longer notes are dropped whole, not cut.
constexpr std::size_t NOTES_LIMIT = 64 * 1024;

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
    // Reached only for a value outside the enumerators above. With no default case, compilers can
    // warn when a new step is left out.
    return "request";
}

// A timeout replaces the error's message in the text, while the debug form keeps both. A connect
// failure with category "system" and value 111 gives Https { step: "connect", error: "system:111",
// timed_out: false }.
UpdateCause cause_of(const web::HttpsFailure& failure, const std::string& url) {
    std::string text = std::string(step_name(failure.step)) + " failed for " + url + ": " +
                       (failure.timed_out ? std::string("timed out") : failure.error.message());
    std::string debug = std::string("Https { step: \"") + step_name(failure.step) + "\", error: \"" +
                        failure.error.category().name() + ":" + std::to_string(failure.error.value()) +
                        "\", timed_out: " + (failure.timed_out ? "true" : "false") + " }";
    return {std::move(text), std::move(debug)};
}

// An error that names no file is put down to the system's certificates, so the message still says
// what could not be loaded.
Expected<web::HttpsClient, UpdateError> client_for(const web::TlsPolicy& policy) {
    auto client = web::HttpsClient::create(policy);
    if (!client) {
        const auto& error = client.error();
        const std::string where = error.file.empty() ? "the system's trusted certificates" : error.file;
        return Unexpected(update_error("cannot load " + where + ": " + error.reason, "Tls(\"" + error.reason + "\")"));
    }
    return *client;
}

// Nothing means the address did not parse as https. Each caller decides what that means: check
// notes a cause and goes on, download_and_install fails, and release_notes gives up quietly.
std::optional<web::HttpsRequest> request_for(const std::string& url, std::uint64_t limit) {
    auto parsed = web::parse_https_url(url);
    if (!parsed) return std::nullopt;
    web::HttpsRequest request;
    request.address = parsed->address;
    request.target = parsed->target;
    request.body_limit = limit;
    return request;
}

UpdateError refused(const std::string& reason, const std::string& debug) {
    return update_error("The update archive was refused: " + reason, "UnsafeArchive(\"" + debug + "\")");
}

// The archive's file name: the last segment of its address's path.
std::string archive_file_name(const std::string& target) {
    // The query and fragment go first, since they may contain slashes themselves:
    // "/dl/app.tar.gz?from=a/b" gives "app.tar.gz". Without any slash, rfind returns npos, npos +
    // 1 wraps to 0 and the whole path is returned.
    const std::string path = target.substr(0, target.find_first_of("?#"));
    return path.substr(path.rfind('/') + 1);
}

// A genuine signature of another release must not install as this one: scripts/package signs each archive with the
// trusted comment "qova-tessel <version> <platform> <archive file name>", which the global signature covers.
Expected<void, UpdateError> check_signed_for(const std::string& comment, const std::string& version,
                                             const std::string& file_name) {
    // Splits on whitespace, so a file name containing a space makes five words and is refused.
    std::istringstream words(comment);
    std::vector<std::string> parts{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (parts.size() == 4 && parts[0] == "qova-tessel" && parts[1] == version && parts[3] == file_name) return {};
    return Unexpected(refused("it is signed as \"" + comment + "\", not as version " + version + " in " + file_name,
                              "trusted comment"));
}

// How long `--version` of an unpacked program may take, and how much of its output is read.
constexpr int VERSION_TIME_LIMIT_MS = 10000;
// Tested before each read of up to 512 bytes, so the text can reach 4608 bytes. Going past the
// limit leaves the loop without an end of file, which counts as a failure.
constexpr std::size_t VERSION_OUTPUT_LIMIT = 4096;

// What `program --version` prints on its standard output (stdin and stderr on /dev/null); nothing when it cannot be
// started, does not end in time or does not end well.
std::optional<std::string> version_output(const fs::path& program) {
    int out[2];
    // Close-on-exec keeps both pipe descriptors out of the started program; the copy that adddup2
    // puts on descriptor 1 does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes an array of non-const char pointers, so the arguments need writable
    // strings that outlive the call.
    std::string path = program.string();
    std::string flag = "--version";
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    // The parent's own write end is closed next: while it stayed open, read would never report the
    // end of the output and the loop would run to its deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself; on failure there is no child to wait for, only
    // the read end to close.
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool ended = false;
    // One deadline covers the whole loop, so a program that prints a little at a time cannot
    // extend it. The steady clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(VERSION_TIME_LIMIT_MS);
    while (text.size() <= VERSION_OUTPUT_LIMIT) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{out[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(left.count()));
        // A signal interrupted the wait; going round again works out the time left afresh.
        if (polled < 0 && errno == EINTR) continue;
        // Zero is a timeout and a negative value a real error; `ended` stays false for both.
        if (polled <= 0) break;
        char piece[512];
        const ssize_t got = ::read(out[0], piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Only a read of 0 bytes is the end of the output; a read error leaves `ended` false.
            ended = got == 0;
            break;
        }
        text.append(piece, std::size_t(got));
    }
    ::close(out[0]);
    // Without an end of file the program may still be running, and the kill lets the wait below
    // return. The child has not been reaped yet, so its pid cannot belong to another process.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child on both paths, so no zombie remains, and retries when a signal interrupts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit with status 0 is required as well as complete output, so a program that prints
    // the right line and then crashes does not pass.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// The unpacked program must be the version offered, as it says itself.
Expected<void, UpdateError> check_program_version(const fs::path& program, const std::string& version) {
    const auto said = version_output(program);
    // The match is exact, final newline included: version 1.4.0 needs "qova-tessel 1.4.0\n", and
    // an extra line or a missing newline is refused.
    if (said && *said == "qova-tessel " + version + "\n") return {};
    std::string shown = said ? *said : std::string("nothing");
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return Unexpected(refused("its program bin/qova-tessel reports \"" + shown + "\", not version " + version,
                              "program version"));
}

}  // namespace

UpdaterConfig compiled_updater_config() {
    UpdaterConfig config;
    config.settings = compiled_update_settings();
    config.current_version = std::string(APP_VERSION);
    std::error_code ec;
    // The link leads to the running executable. The error_code form returns an empty path on
    // failure instead of throwing, and check still works then because it does not use the
    // program's path.
    config.program = fs::read_symlink("/proc/self/exe", ec);
    return config;
}

// Endpoints are tried in order and the first usable manifest decides, even when it offers nothing
// newer; later endpoints are then not asked. An endpoint that fails adds its causes to the list,
// which is returned only if none gives an answer.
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
        // An answer that arrived can still carry an error status, which has no HttpsFailure to
        // describe, so the cause is built from the status.
        if (!answer->success()) {
            causes.push_back({"the feed answered " + web::status_text(answer->status),
                              "Status(" + std::to_string(answer->status) + ")"});
            continue;
        }
        if (!answer->body) {
            // The status was a success but the body could not be read, so the reason comes from
            // body_failure.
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
        // An equal or older version gives an empty result, not an error: with 1.4.0 running, an
        // offer of 1.4.0 or 1.3.9 ends the check here. Dereferencing `offered` relies on
        // read_release_manifest having refused versions that do not parse.
        if (compare_versions(*offered, *running) <= 0) return std::optional<Release>{};
        return std::optional<Release>(Release{config_.current_version, std::move(*manifest)});
    }
    // Also reached, with no causes, when the endpoint list is empty.
    return Unexpected(update_error(RELEASE_NOT_FOUND, "ReleaseNotFound", std::move(causes)));
}

// Checks that need no network come first, then the download, the signature, the signed comment,
// unpacking, the program's own version and the install. The order matters: each later step handles
// the archive with more trust than the one before, up to running a program from it.
Expected<void, UpdateError> Updater::download_and_install(const Release& release, const DownloadEvents& events) const {
    const auto layout = InstallLayout::of_program(config_.program);
    if (!layout)
        return Unexpected(update_error("This copy of Qova Tessel is not installed in a versions folder (" +
                                           config_.program.string() +
                                           "), so it cannot update itself; install it with bin/qova-tessel-install",
                                       "NotInstalled"));
    // The key and the signature are read before anything is downloaded: a build without a key installs nothing.
    if (config_.settings.pubkey.empty()) return Unexpected(update_error(NO_UPDATE_KEY, "NoPublicKey"));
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

    // The archive and the unpacked tree both go under this folder, apart from the installed
    // versions until the final install call.
    auto work = layout->make_work_folder();
    if (!work) return Unexpected(work.error());
    const fs::path archive = work->path() / "update.tar.gz";

    // `seen.received` is a running total while the progress event wants piece lengths, so the last
    // reported total is subtracted: totals of 1000 and then 2500 give events of 1000 and 1500. A
    // repeated total sends none.
    std::uint64_t reported = 0;
    bool started = false;
    auto download = client->download_blocking(*request, archive.string(), [&](const web::DownloadProgress& seen) {
        // Sent once, on the first callback and ahead of any progress event. Each handler may be
        // left empty, hence the test before each call.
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
    // A completed transfer can still be an error page, such as a 404, so the status is checked
    // before the file is treated as an archive.
    if (download->status < 200 || download->status > 299)
        return Unexpected(update_error("The update archive could not be downloaded: " + web::status_text(download->status),
                                       "Status(" + std::to_string(download->status) + ")"));
    // Marks the end of the download only; verification and installation follow and can still fail.
    if (events.finished) events.finished();

    // Nothing of the archive is read as an archive before its signature verifies.
    if (auto verified = verify_file(archive.string(), *signature, *key); !verified) return Unexpected(verified.error());
    const std::string& version = release.manifest.version;
    // Must follow verify_file, since the trusted comment proves nothing until the global signature
    // over it has been checked.
    if (auto signed_for = check_signed_for(signature->trusted_comment, version, archive_file_name(request->target));
        !signed_for)
        return Unexpected(signed_for.error());
    const fs::path tree = work->path() / "tree";
    if (auto unpacked = unpack_archive(archive, tree); !unpacked) return Unexpected(unpacked.error());
    const fs::path program = tree / "bin" / "qova-tessel";
    // Tested before the program is started, so a missing or non-executable file gets its own
    // message rather than a version mismatch reporting "nothing".
    if (::access(program.c_str(), X_OK) != 0)
        return Unexpected(refused("it holds no program bin/qova-tessel", "no program"));
    // This runs code from the archive, so it must stay after the signature and comment checks.
    if (auto reported = check_program_version(program, version); !reported) return Unexpected(reported.error());
    return layout->install(tree, version, InstallLayout::version_of_program(config_.program));
}

// Every failure gives nothing instead of an error, because notes are optional: check_and_keep then
// sends null and the offered release is still kept.
std::optional<std::string> Updater::release_notes(const std::string& version) const {
    if (config_.settings.releases.empty()) return std::nullopt;
    // Version 1.4.0 is looked up under "/tags/v1.4.0".
    auto request = request_for(config_.settings.releases + "/tags/v" + version, RELEASE_LIMIT);
    if (!request) return std::nullopt;
    request->headers.push_back({"Accept", "application/vnd.github+json"});
    // GitHub's API rejects requests that have no User-Agent header.
    request->headers.push_back({"User-Agent", "qova-tessel/" + config_.current_version});
    auto client = client_for(config_.tls);
    if (!client) return std::nullopt;
    auto answer = client->send_blocking(*request);
    if (!answer || !answer->success() || !answer->body) return std::nullopt;
    const auto json = nlohmann::json::parse(*answer->body, nullptr, false);
    // A body that failed to parse is a discarded value, which is not an object either, so this
    // covers both cases.
    if (!json.is_object()) return std::nullopt;
    auto body = json.find("body");
    if (body == json.end() || !body->is_string()) return std::nullopt;
    std::string notes = body->get<std::string>();
    const auto first = notes.find_first_not_of(" \t\r\n");
    // Blank notes must leave here, before npos enters the arithmetic below.
    if (first == std::string::npos) return std::nullopt;
    // The last index is inclusive, hence the + 1: "\n Fixed.\n" has first 2 and last 7, so 6
    // characters remain.
    notes = notes.substr(first, notes.find_last_not_of(" \t\r\n") - first + 1);
    if (notes.size() > NOTES_LIMIT) return std::nullopt;
    return notes;
}

nlohmann::json release_metadata(const Release& release) {
    // A missing date or body becomes null, so the reply has the same keys for every release.
    auto optional = [](const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(); };
    return nlohmann::json{{"currentVersion", release.current_version},
                          {"version", release.manifest.version},
                          {"date", optional(release.manifest.pub_date)},
                          {"body", optional(release.manifest.notes)},
                          {"rawJson", release.manifest.raw}};
}

}  // namespace tessel::update
