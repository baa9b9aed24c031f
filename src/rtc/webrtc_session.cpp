// A session's identity, send rings, room state and pending offers (see webrtc_session.h).
#include "rtc/webrtc_session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "rtc/ctrl_message.h"
#include "rtc/signaling/room_task.h"

namespace tessel::rtc {

// All four fields are copied under one hold of the lock, so a reader cannot pair a new profile
// with the codec or channel count of the old one.
SessionIdentity::Snapshot SessionIdentity::snapshot() const {
    std::lock_guard hold(lock_);
    return {name_, channels_, profile_, codec_};
}

WebRtcProfile SessionIdentity::profile() const {
    std::lock_guard hold(lock_);
    return profile_;
}

NetCodec SessionIdentity::codec() const {
    std::lock_guard hold(lock_);
    return codec_;
}

// The caller holds lock_. DashboardInput forces one channel and PcmI16 but leaves
// configured_codec_ alone, which is how a later change to another profile brings the chosen codec
// back.
void SessionIdentity::set_profile_locked(WebRtcProfile profile) {
    profile_ = profile;
    if (profile == WebRtcProfile::DashboardInput) {
        channels_ = 1;
        codec_ = NetCodec::PcmI16;
    } else {
        codec_ = configured_codec_;
    }
}

// The caller holds lock_. Under DashboardInput the requested codec is dropped, not remembered:
// configured_codec_ keeps the choice made before.
void SessionIdentity::set_codec_locked(NetCodec codec) {
    if (profile_ == WebRtcProfile::DashboardInput) {
        codec_ = NetCodec::PcmI16;
        return;
    }
    configured_codec_ = codec;
    codec_ = codec;
}

void SessionIdentity::set_profile(WebRtcProfile profile) {
    std::lock_guard hold(lock_);
    set_profile_locked(profile);
}

void SessionIdentity::set_codec(NetCodec codec) {
    std::lock_guard hold(lock_);
    set_codec_locked(codec);
}

void SessionIdentity::set(std::string name, std::uint32_t channels, NetCodec codec, WebRtcProfile profile) {
    std::lock_guard hold(lock_);
    name_ = std::move(name);
    // The profile goes in before the codec because set_codec_locked looks at profile_. The other
    // way round, a session leaving DashboardInput would lose the codec given here.
    set_profile_locked(profile);
    const bool one = profile == WebRtcProfile::DashboardInput || channels == 0;
    // Zero channels count as one, and larger numbers are cut to PEER_CHANNELS_MAX.
    channels_ = one ? 1u : std::min<std::uint32_t>(channels, PEER_CHANNELS_MAX);
    set_codec_locked(codec);
}

void SendRings::replace(std::vector<SampleRingConsumer> rings, std::uint32_t rate) {
    // Nobody drains them until a send pump reads them (it says so at every tick), so the pipeline leaves them
    // alone meanwhile instead of filling them and counting every block it cannot put in.
    for (auto& ring : rings) ring.set_reading(false);
    // Declared outside the locked block, so the replaced rings are destroyed only after lock_ is
    // released.
    std::vector<SampleRingConsumer> old;
    {
        std::lock_guard hold(lock_);
        old = std::exchange(rings_, std::move(rings));
        // Moves under the same lock as the swap, so a holder of lock_ sees the rings and the
        // generation that belongs to them.
        ++generation_;
    }
    rate_ = rate;
}

void SendRings::stop_reading() {
    std::lock_guard hold(lock_);
    for (auto& ring : rings_) ring.set_reading(false);
}

std::string_view room_phase_name(RoomPhase phase) {
    // Indexed by the enumerator's value: the names must stay in the order of RoomPhase, and a new
    // phase needs an entry here, as nothing checks the range.
    constexpr std::array<std::string_view, 3> NAMES = {"idle", "hosting", "joining"};
    return NAMES[static_cast<std::size_t>(phase)];
}

RoomState::Snapshot RoomState::snapshot() const {
    std::lock_guard hold(lock_);
    // The flag counts only while hosting. end() does not clear it, so this test keeps a stale true
    // from showing in an idle room.
    return {phase_, code_, phase_ == RoomPhase::Hosting && reconnecting_.load()};
}

void RoomState::begin(RoomPhase phase, std::optional<std::string> code) {
    std::lock_guard hold(lock_);
    phase_ = phase;
    code_ = std::move(code);
    reconnecting_ = false;
}

void RoomState::end() {
    std::lock_guard hold(lock_);
    phase_ = RoomPhase::Idle;
    code_.reset();
}

void RoomState::set_reconnecting(bool reconnecting) { reconnecting_ = reconnecting; }

void RoomState::set_task(std::shared_ptr<RoomTask> task) {
    std::shared_ptr<RoomTask> old;
    {
        std::lock_guard hold(lock_);
        old = std::exchange(task_, std::move(task));
    }
    // Aborted after the lock is released, so whatever the abort sets off may use this RoomState
    // again without deadlock.
    if (old) old->abort_detached();
}

// Unlike set_task, this aborts nothing: the task passes to the caller, and a second call gets
// null.
std::shared_ptr<RoomTask> RoomState::take_task() {
    std::lock_guard hold(lock_);
    return std::exchange(task_, nullptr);
}

// The check and the reservation share one lock, so two callers cannot both take the last place.
// With a limit of 4, three pending offers and one in the making give 4 >= 4 and a refusal. Each
// place taken must end in exactly one pend() or give_back_place().
bool PendingOffers::take_place(std::size_t limit) {
    std::lock_guard hold(lock_);
    if (offers_.size() + in_making_ >= limit) return false;
    ++in_making_;
    return true;
}

void PendingOffers::give_back_place() {
    std::lock_guard hold(lock_);
    --in_making_;
}

// Turns a reserved place into a pending offer in one step, so take_place never sees the offer
// counted twice or not at all.
void PendingOffers::pend(const std::string& key, std::shared_ptr<RoomTask> expiry) {
    std::lock_guard hold(lock_);
    --in_making_;
    offers_[key] = std::move(expiry);
}

// Whoever removes the key first owns the outcome: the caller gets the expiry task to deal with,
// and a later settle or forget of the same key finds nothing.
std::shared_ptr<RoomTask> PendingOffers::settle(const std::string& key) {
    std::lock_guard hold(lock_);
    const auto it = offers_.find(key);
    if (it == offers_.end()) return nullptr;
    auto expiry = std::move(it->second);
    offers_.erase(it);
    return expiry;
}

// True only if the offer was still pending; the stored task is let go without being aborted.
bool PendingOffers::forget(const std::string& key) {
    std::lock_guard hold(lock_);
    return offers_.erase(key) > 0;
}

std::vector<std::string> PendingOffers::keys() const {
    std::lock_guard hold(lock_);
    std::vector<std::string> out;
    out.reserve(offers_.size());
    for (const auto& [key, expiry] : offers_) out.push_back(key);
    return out;
}

// Places still in the making are untouched, so such an offer can pend after this call.
std::map<std::string, std::shared_ptr<RoomTask>> PendingOffers::take_all() {
    std::lock_guard hold(lock_);
    return std::exchange(offers_, {});
}

}  // namespace tessel::rtc
