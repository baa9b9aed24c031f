// The account manager: creation, the token slot and its credential entry, the store file and publication.
// See auth_manager.h.
#include "account/auth_manager.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/app_version.h"
#include "core/crypto_random.h"
#include "core/log.h"
#include "core/utf8.h"

namespace tessel::account {

namespace {

constexpr std::string_view DEVICE_ID_PREFIX = "tauri-qova-tessel-";
constexpr std::uint64_t REFRESH_MARGIN_MS = 60'000;

std::atomic<std::uint64_t> device_id_counter{0};

// The system's random generator kept failing while a device id was made; init_auth_manager answers with its text.
struct RandomGeneratorFailed {};

// A uniformly drawn index below `bound` from the system's cryptographic generator.
unsigned random_below(unsigned bound) {
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
        std::uint8_t byte = 0;
        if (!crypto_random_bytes(std::span(&byte, 1))) throw RandomGeneratorFailed{};
        if (byte < limit) return byte % bound;
    }
}

std::string start_status_message() {
    return "Connect your Qova account and load your teams before starting audio.";
}

// The start status (nothing is published): the cached status when it holds a complete team context, else the
// workspace-unavailable form of it, and the signed-out status without tokens.
AuthStatus choose_start_status(bool have_tokens, const std::optional<AuthStatus>& cached) {
    if (!have_tokens) return default_auth_status();
    AuthStatus status = cached ? *cached : default_auth_status();
    if (cached && has_team_context(status)) {
        status.phase = AuthPhase::SignedIn;
        status.error_code.reset();
        status.message.reset();
        status.action.reset();
        return status;
    }
    return workspace_unavailable_status(std::move(status), start_status_message());
}

}  // namespace

std::uint64_t system_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

std::optional<std::string> system_host_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    std::string text(name.data());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string generate_device_id(std::uint64_t now_ms, std::string_view host_fingerprint) {
    constexpr std::string_view base36 = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id(DEVICE_ID_PREFIX);
    id.push_back(char('a' + random_below(26)));

    std::string seed = std::to_string(now_ms);
    for (int i = 0; i < 32; ++i) seed.push_back(base36[random_below(36)]);
    seed += std::to_string(device_id_counter.fetch_add(1));
    seed += host_fingerprint;

    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    EVP_Digest(seed.data(), seed.size(), digest.data(), &length, EVP_sha3_512(), nullptr);

    // The digest as one big-endian number, written in base 36 (most significant digit first).
    std::vector<unsigned char> number(digest.begin(), digest.end());
    std::string digits;
    while (std::any_of(number.begin(), number.end(), [](unsigned char b) { return b != 0; })) {
        unsigned remainder = 0;
        for (auto& byte : number) {
            unsigned value = remainder * 256 + byte;
            byte = static_cast<unsigned char>(value / 36);
            remainder = value % 36;
        }
        digits.push_back(base36[remainder]);
    }
    std::reverse(digits.begin(), digits.end());
    while (digits.size() < 23) digits.insert(digits.begin(), '0');
    id += digits.substr(0, 23);
    return id;
}

bool is_device_id(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= DEVICE_ID_PREFIX.size() && text.compare(0, DEVICE_ID_PREFIX.size(), DEVICE_ID_PREFIX) == 0;
}

Expected<SharedAuthManager, std::string> init_auth_manager(AuthServices services) {
    if (services.app_version.empty()) services.app_version = std::string(APP_VERSION);
    if (!services.store) return Unexpected("no store file " + std::string(ACCOUNT_STORE_FILE));
    KeyValueStore& store = *services.store;

    std::string device_id;
    auto stored_id = store.get("deviceId");
    if (stored_id && is_device_id(*stored_id)) {
        device_id = stored_id->get<std::string>();
    } else {
        try {
            device_id = generate_device_id(services.now_ms(), services.host_name().value_or(""));
        } catch (const RandomGeneratorFailed&) {
            return Unexpected(std::string(CRYPTO_RANDOM_FAILED_TEXT));
        }
        store.set("deviceId", device_id);
        // An unwritable file (a folder in its place, a read-only data folder) does not keep the account from
        // starting, as an unreadable one does not: it runs without a stored file, its device id lasting this run,
        // and later saves fail quietly.
        if (auto saved = store.save(); !saved)
            log::warn(AUTH_LOG_TARGET, "account store not writable; the account runs without a stored file",
                      {log::field("error", saved.error())});
    }

    std::optional<AuthTokens> tokens;
    if (services.credentials) {
        auto secret = services.credentials->read();
        if (secret && *secret) {
            auto record = read_tokens(**secret);
            if (record) tokens = std::move(*record);
        }
    }

    std::optional<AuthStatus> cached;
    if (auto value = store.get("status")) {
        auto status = read_status(*value);
        if (status) cached = std::move(*status);
    }
    AuthStatus start = choose_start_status(tokens.has_value(), cached);

    auto http = DesktopServiceClient::create(services.service);
    if (!http) return Unexpected(std::move(http).error());
    return std::make_shared<AuthManager>(std::move(services), std::move(device_id), std::move(*http), std::move(tokens),
                                         std::move(start));
}

AuthManager::AuthManager(AuthServices services, std::string device_id, std::shared_ptr<DesktopServiceClient> http,
                         std::optional<AuthTokens> tokens, AuthStatus start)
    : services_(std::move(services)),
      device_id_(std::move(device_id)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      current_status_(std::move(start)) {}

std::optional<AuthTokens> AuthManager::tokens() const {
    std::lock_guard hold(tokens_mutex_);
    return tokens_;
}

void AuthManager::write_credentials(std::uint64_t generation, const std::optional<AuthTokens>& tokens) {
    if (!services_.credentials) return;
    // Writes of two changes that raced each other land in the order of their generations.
    std::lock_guard hold(credentials_mutex_);
    if (generation < credentials_generation_) return;
    credentials_generation_ = generation;
    if (tokens)
        (void)services_.credentials->write(tokens_json(*tokens));
    else
        (void)services_.credentials->remove();
}

void AuthManager::replace_tokens(AuthTokens tokens) {
    std::uint64_t generation = 0;
    {
        std::lock_guard hold(tokens_mutex_);
        tokens_ = tokens;
        generation = ++token_generation_;
    }
    write_credentials(generation, tokens);
}

bool AuthManager::store_tokens(std::uint64_t expected, AuthTokens tokens) {
    std::uint64_t generation = 0;
    {
        std::lock_guard hold(tokens_mutex_);
        if (token_generation_.load() != expected) return false;
        tokens_ = tokens;
        generation = ++token_generation_;
    }
    write_credentials(generation, tokens);
    return true;
}

void AuthManager::delete_stored_tokens() {
    std::uint64_t generation = 0;
    {
        std::lock_guard hold(tokens_mutex_);
        tokens_.reset();
        generation = ++token_generation_;
    }
    write_credentials(generation, std::nullopt);
}

bool AuthManager::token_needs_refresh() const {
    std::lock_guard hold(tokens_mutex_);
    if (!tokens_) return false;
    return tokens_->expires_at <= now_ms() + REFRESH_MARGIN_MS;
}

void AuthManager::remember_selected_team(const std::optional<std::string>& team_id) {
    if (team_id)
        services_.store->set("selectedTeamId", *team_id);
    else
        services_.store->remove("selectedTeamId");
    (void)services_.store->save();
}

std::optional<std::string> AuthManager::stored_selected_team() const {
    auto value = services_.store->get("selectedTeamId");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

AuthStatus AuthManager::publish_from_current(const std::function<AuthStatus(AuthStatus)>& change) {
    return publish_from_current_if([&change](const AuthStatus& current) { return change(current); });
}

AuthStatus AuthManager::publish_from_current_if(
    const std::function<std::optional<AuthStatus>(const AuthStatus&)>& change) {
    AuthStatus status;
    nlohmann::ordered_json json;
    {
        std::lock_guard publishing(publish_mutex_);
        AuthStatus current = auth_status_snapshot();
        std::optional<AuthStatus> next = change(current);
        if (!next) return current;
        status = std::move(*next);
        {
            std::lock_guard hold(status_mutex_);
            current_status_ = status;
        }
        // In memory only, in publication order: the store's content is always the newest status.
        json = status_json(status);
        services_.store->set("status", nlohmann::json::parse(json.dump()));
        // The event goes out in publication order too: sent after the lock, two publications could reach the page
        // the other way round, leaving it showing a status the account no longer has.
        services_.app.emit(STATUS_CHANGED_EVENT, json);
    }
    // The file is written after the lock, so a slow disk holds up no other publication; whichever save runs last
    // writes the newest status.
    (void)services_.store->save();
    return status;
}

AuthStatus AuthManager::publish_auth_status(AuthStatus status) {
    return publish_from_current([&status](AuthStatus) { return std::move(status); });
}

AuthStatus AuthManager::auth_status_snapshot() const {
    std::lock_guard hold(status_mutex_);
    return current_status_;
}

bool AuthManager::start_pending_sign_in(std::shared_ptr<async::OneShot> shot) {
    std::lock_guard hold(pending_mutex_);
    if (pending_sign_in_) return false;
    auto sender = std::make_unique<async::OneShot::Sender>(shot);
    pending_sign_in_ = PendingSignIn{std::move(shot), std::move(sender)};
    return true;
}

bool AuthManager::cancel_pending_sign_in() {
    std::optional<PendingSignIn> taken;
    {
        std::lock_guard hold(pending_mutex_);
        taken.swap(pending_sign_in_);
    }
    if (!taken) return false;
    taken->sender->fire();
    return true;
}

void AuthManager::finish_pending_sign_in(const std::shared_ptr<async::OneShot>& shot) {
    std::optional<PendingSignIn> taken;
    {
        std::lock_guard hold(pending_mutex_);
        if (pending_sign_in_ && pending_sign_in_->shot == shot) taken.swap(pending_sign_in_);
    }
}

}  // namespace tessel::account
