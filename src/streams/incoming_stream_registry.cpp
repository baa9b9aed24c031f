// The producer side of the incoming-stream registry (registration with prefill, pushes, resets) and attaching a
// source, in the lock order the registry's header gives.
#include "streams/incoming_stream_registry.h"

#include <algorithm>
#include <array>

#include "core/health_counters.h"
#include "streams/stream_source.h"

namespace tessel {

namespace {

// Connects producers to attached sources through one sample ring per source and key it reads.
// Registering a producer builds lanes in the sources already attached, and attaching a source
// builds lanes for the producers already known, so either side may come first. Pushes write
// samples to the rings and advance the producer's sequence position, from which new rings get
// leading silence that lines up the streams of one group. The registry holds a source's lane map
// weakly and prunes registrations whose source is gone.
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr std::size_t ATTACH_PREFILL_MAX = 48000;

// Writes `count` zeros; what does not fit is counted as a ring overrun.
void push_zeros(SampleRingProducer& ring, std::uint64_t count) {
    static const std::array<float, 1024> zeros{};
    while (count > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, zeros.size()));
        const std::size_t written = ring.write(zeros.data(), n);
        count -= n;
        if (written < n) {
            // count has already been lowered by n, so the loss is the rest of this block plus all
            // later ones. For 3000 zeros where the second write takes only 476: 1024 - 476 + 952 =
            // 1500 lost.
            pipeline_health.NET_RING_OVERRUN_SAMPLES.fetch_add(n - written + count, std::memory_order_relaxed);
            return;
        }
    }
}

// Lane rings carry mono samples, so a push is written whole (no rounding to stereo frames); the rest is counted.
void push_mono(SampleRingProducer& ring, std::span<const float> samples) {
    const std::size_t written = ring.write(samples.data(), samples.size());
    if (written < samples.size())
        pipeline_health.NET_RING_OVERRUN_SAMPLES.fetch_add(samples.size() - written, std::memory_order_relaxed);
}

// Distance between sequence numbers modulo 65536, from -32768 to 32767; only the low 16 bits of
// the extended `expected` count. Sequence 2 against 65535 gives 3, and 65534 against 1 gives -3.
std::int64_t signed_distance(std::uint64_t sequence, std::uint64_t expected) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - expected));
}

}  // namespace

void StreamDemand::add_consumer() {
    if (consumers_.fetch_add(1, std::memory_order_acq_rel) == 0) {
        // The flag is set under the mutex so that a waiter cannot miss the wake between testing
        // the flag and going to sleep; it also stays set for one that starts waiting later.
        std::lock_guard lock(lock_);
        notified_ = true;
        wake_.notify_one();
    }
}

StreamProducer::StreamProducer(std::string key, std::uint64_t group, std::shared_ptr<std::mutex> group_lock)
    : key_(std::move(key)), group_(group), group_lock_(std::move(group_lock)) {}

void StreamProducer::write_to_rings(std::span<const float> samples) {
    std::lock_guard writers(writers_lock_);
    // Writers whose reading end is gone are dropped here, on the next push, so removing a lane
    // from a source needs no access to its producer.
    std::erase_if(writers_, [](const SampleRingProducer& w) { return !w.consumer_alive(); });
    for (auto& w : writers_) push_mono(w, samples);
}

StreamProducer::Position StreamProducer::position() const {
    std::lock_guard pos(position_lock_);
    return position_;
}

void StreamProducer::add_writer(SampleRingProducer writer) {
    std::lock_guard writers(writers_lock_);
    writers_.push_back(std::move(writer));
}

void StreamProducer::push_stream_frame(std::uint16_t sequence, std::uint16_t frame_count,
                                       std::span<const float> samples) {
    std::lock_guard group(*group_lock_);
    write_to_rings(samples);
    std::lock_guard pos(position_lock_);
    // Extends the 16-bit number to 64 bits and steps past it. Expecting 100 and receiving 103
    // gives 100 + 3 + 1 = 104; expecting 65536 and receiving 0 gives distance 0 and so 65537,
    // without falling back at the wrap.
    position_.next_sequence = position_.next_sequence + std::uint64_t(signed_distance(sequence, position_.next_sequence)) + 1;
    // 960 samples that stand for 2 frames give a length of 480. A frame count of zero keeps the
    // earlier length and avoids the division.
    if (frame_count != 0) position_.frame_length = samples.size() / frame_count;
}

void StreamProducer::advance_one(std::size_t samples) {
    std::lock_guard pos(position_lock_);
    position_.next_sequence += 1;
    position_.frame_length = samples;
}

std::uint64_t stream_group_hash(std::string_view key) {
    const auto colon = key.find(':');
    // Keys such as "a:1" and "a:2" share a group; all keys without a colon share the group of the
    // empty text, whose hash is the bare offset.
    const std::string_view group = colon == std::string_view::npos ? std::string_view() : key.substr(0, colon);
    std::uint64_t h = FNV_OFFSET;
    for (const char c : group) {
        // The cast keeps a negative char from being sign-extended into the upper bits of the hash.
        h ^= static_cast<std::uint8_t>(c);
        h *= FNV_PRIME;
    }
    return h;
}

IncomingStreamRegistry::IncomingStreamRegistry(StreamJitterSettings settings, std::uint32_t source_rate,
                                               StreamRegistryCells cells)
    : settings_(settings), source_rate_(source_rate), cells_(std::move(cells)) {}

std::shared_ptr<std::mutex> IncomingStreamRegistry::group_lock(std::uint64_t group) {
    std::lock_guard lock(group_locks_lock_);
    // The lock is made on first use and then handed to each later producer of the group. Producers
    // own it jointly, so clearing this map does not destroy a mutex they still use.
    auto& slot = group_locks_[group];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

void IncomingStreamRegistry::prune_locked() {
    std::erase_if(registrations_, [](const SourceRegistration& r) { return r.lanes.expired(); });
}

StreamLane IncomingStreamRegistry::new_lane(std::uint64_t group, const SourceRegistration& reg, bool active) const {
    StreamLane lane;
    lane.group = group;
    lane.adaptive = reg.adaptive;
    lane.active = active;
    lane.stats = cells_.stats;
    // Output samples per source sample: 48000 from 24000 gives 2.0. An unset source rate falls
    // back to 1.0, and the lane then gets no resampler.
    lane.base_ratio = source_rate_ == 0 ? 1.0 : double(reg.output_rate) / double(source_rate_);
    lane.last_ratio = lane.base_ratio;
    if (source_rate_ != 0 && reg.output_rate != 0) {
        auto r = new_stream_resampler(source_rate_, reg.output_rate, STREAM_BLOCK_FRAMES, 1);
        if (r) {
            lane.input.reserve(std::max<std::size_t>(4096, r->converter.input_frames_max()));
            lane.resampler.emplace(std::move(*r));
        }
    }
    lane.output.reserve(STREAM_BLOCK_FRAMES);
    lane.tail.assign(STREAM_BLOCK_FRAMES, 0.0f);
    return lane;
}

std::shared_ptr<StreamProducer> IncomingStreamRegistry::register_stream_producer(std::string key,
                                                                               std::uint16_t first_sequence) {
    const std::uint64_t group = stream_group_hash(key);
    auto producer = std::make_shared<StreamProducer>(key, group, group_lock(group));

    // Held until the producer is in the map. Attaching takes the same lock, so a source either is
    // seen here or finds the finished producer itself; none can slip between and miss its lane.
    std::lock_guard registrations(registrations_lock_);
    prune_locked();
    // Pushes of the group wait from here on, so the reference's position and the samples written
    // to its rings stay matched while the prefill is worked out.
    std::lock_guard group_guard(*producer->group_lock_);

    // The reference: the most advanced producer of the group (a later one wins a tie).
    std::optional<std::string> ref_key;
    StreamProducer::Position ref;
    {
        std::lock_guard producers(producers_lock_);
        // An earlier producer under the same key is still in the map at this point and can itself
        // be the reference.
        for (const auto& [k, p] : producers_) {
            if (p->group() != group) continue;
            const auto position = p->position();
            if (!ref_key || position.next_sequence >= ref.next_sequence) {
                ref_key = k;
                ref = position;
            }
        }
    }

    // Every lane (ring, resampler, buffers) is made before a source's lane map is taken: the block thread only
    // tries that lock and repeats its last block when it is busy, so the map is held for the insertion alone.
    struct NewLane {
        std::shared_ptr<StreamLaneMap> lanes;
        StreamLane lane;
        SampleRingProducer writer;
    };
    std::vector<NewLane> made;
    const std::uint64_t capacity = settings_.ring_capacity;
    for (const auto& r : registrations_) {
        auto lanes = r.lanes.lock();
        if (!lanes || !lanes->reads(key)) continue;
        auto [writer, reader] = new_sample_ring(capacity);
        StreamLane lane = new_lane(group, r, false);
        lane.key = key;
        lane.ring = std::move(reader);
        made.push_back({std::move(lanes), std::move(lane), std::move(writer)});
    }
    for (auto& m : made) {
        if (ref_key) {
            std::int64_t level = 0;
            if (const auto reference = m.lanes->lane_state(*ref_key)) {
                level = std::int64_t(reference->level);
                m.lane.active = reference->active;
            }
            // The silence equals the reference lane's level, shifted by how far the new stream
            // starts ahead or behind. With level 1920, frames of 480 and an expected number of
            // 110, starting at 112 gives 2880 and starting at 108 gives 960. A sum of zero or less
            // writes nothing, and half the ring is the most that is filled.
            const std::int64_t sum =
                level + signed_distance(first_sequence, ref.next_sequence) * std::int64_t(ref.frame_length);
            if (sum > 0) push_zeros(m.writer, std::min<std::uint64_t>(std::uint64_t(sum), capacity / 2));
        }
        // The producer has not been handed out yet, so the silence is in the ring before its first
        // real samples.
        producer->add_writer(std::move(m.writer));
        m.lanes->insert(std::move(m.lane));
    }

    std::lock_guard producers(producers_lock_);
    producers_.insert_or_assign(std::move(key), producer);
    return producer;
}

void IncomingStreamRegistry::push_stream_samples_by_key(std::string_view key, std::span<const float> samples) {
    std::shared_ptr<StreamProducer> p;
    {
        std::lock_guard producers(producers_lock_);
        auto it = producers_.find(std::string(key));
        if (it == producers_.end()) return;
        // The pointer is copied so that the map is released before the group lock is taken.
        // Registration takes these two in the opposite nesting, and holding both here could
        // deadlock.
        p = it->second;
    }
    std::lock_guard group(*p->group_lock_);
    p->write_to_rings(samples);
    p->advance_one(samples.size());
}

void IncomingStreamRegistry::reset_incoming_stream(std::string_view key) {
    {
        std::lock_guard producers(producers_lock_);
        producers_.erase(std::string(key));
    }
    std::lock_guard registrations(registrations_lock_);
    prune_locked();
    for (const auto& r : registrations_)
        if (auto lanes = r.lanes.lock()) lanes->erase(key);
}

void IncomingStreamRegistry::remove_stream_source(std::string_view key) {
    std::lock_guard producers(producers_lock_);
    producers_.erase(std::string(key));
}

void IncomingStreamRegistry::clear_stream_registry() {
    {
        std::lock_guard producers(producers_lock_);
        producers_.clear();
    }
    {
        std::lock_guard registrations(registrations_lock_);
        // Unlike close_stream_producers, this forgets the attached sources, so they get no lanes
        // for producers registered later. Their present lanes are not erased here.
        registrations_.clear();
    }
    std::lock_guard groups(group_locks_lock_);
    group_locks_.clear();
}

void IncomingStreamRegistry::close_stream_producers() {
    {
        std::lock_guard producers(producers_lock_);
        producers_.clear();
    }
    std::lock_guard registrations(registrations_lock_);
    prune_locked();
    // The lanes are taken out under the lock the block thread tries and freed after it.
    for (const auto& r : registrations_)
        if (auto lanes = r.lanes.lock()) lanes->clear();
}

std::optional<std::uint32_t> IncomingStreamRegistry::stream_buffer_depth() {
    std::unique_lock registrations(registrations_lock_, std::try_to_lock);
    if (!registrations.owns_lock()) {
        // The cell is a signed 64-bit value so that it can hold any 32-bit depth as well as -1 for
        // none.
        const std::int64_t last = last_depth_.load(std::memory_order_relaxed);
        if (last < 0) return std::nullopt;
        return static_cast<std::uint32_t>(last);
    }
    prune_locked();
    std::optional<std::uint32_t> deepest;
    for (const auto& r : registrations_) {
        const std::uint32_t t = r.target->load(std::memory_order_relaxed);
        if (!deepest || t > *deepest) deepest = t;
    }
    last_depth_.store(deepest ? std::int64_t(*deepest) : -1, std::memory_order_relaxed);
    return deepest;
}

StreamConsumerPtr IncomingStreamRegistry::attach_consumer(std::uint32_t output_rate, bool adaptive,
                                                          std::vector<StreamSelector> selections) {
    return std::make_unique<StreamSource>(attach_stream_source(output_rate, adaptive, std::move(selections)));
}

StreamSource IncomingStreamRegistry::attach_stream_source(std::uint32_t output_rate, bool adaptive,
                                                          std::vector<StreamSelector> selections) {
    StreamSource s;
    s.settings_ = settings_;
    s.lanes_ = std::make_shared<StreamLaneMap>(std::move(selections));
    s.ratio_ = std::make_shared<std::atomic<float>>(1.0f);
    s.target_ = std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(settings_.initial_target));
    if (cells_.demand) s.demand_ = StreamDemandGuard(cells_.demand);
    s.hold_ = cells_.hold;
    s.generation_ = cells_.generation;
    // The source starts from the generation current at attachment, not from zero.
    if (s.generation_) s.last_generation_ = s.generation_->load(std::memory_order_acquire);
    s.adaptive_ = adaptive;
    s.saved_.reserve(8 * STREAM_BLOCK_FRAMES);

    // Ratio and target are shared with the source, which is how stream_buffer_depth can read its
    // target. The lanes are held weakly, so the registration expires with the source.
    SourceRegistration registration{s.ratio_, s.target_, s.lanes_, output_rate, adaptive};

    std::lock_guard registrations(registrations_lock_);
    prune_locked();
    {
        // The producers are taken out of the map first and the map released: registration takes a group lock
        // before the map, so holding the map while taking a group lock would invert that order.
        std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<StreamProducer>>> groups;
        {
            std::lock_guard producers(producers_lock_);
            for (const auto& [k, p] : producers_) groups[p->group()].push_back(p);
        }
        for (auto& [group, members] : groups) {
            // The members were given one common mutex by group_lock(), so the first one's stops
            // pushes to all of them. Positions, prefill and new writers then belong to the same
            // moment.
            std::lock_guard group_guard(*members.front()->group_lock_);
            std::vector<StreamProducer::Position> positions;
            std::uint64_t most = 0;
            for (const auto& p : members) {
                positions.push_back(p->position());
                most = std::max(most, positions.back().next_sequence);
            }
            // Only producers level with the most advanced one pass the test `next > m` below. With
            // positions 10, 10 and 9, m is 9: the first two have already pushed frame 9 and get
            // one frame of silence in its place, while the third will still push it. If nothing
            // has been pushed, most is 0 and no ring is prefilled.
            const std::uint64_t m = most > 0 ? most - 1 : most;
            for (std::size_t i = 0; i < members.size(); ++i) {
                StreamProducer& p = *members[i];
                if (!s.lanes_->reads(p.key())) continue;  // no lane for a stream the source never reads
                auto [writer, reader] = new_sample_ring(settings_.ring_capacity);
                const auto [next, frame] = positions[i];
                if (next > m && frame != 0) push_zeros(writer, std::min<std::uint64_t>(frame, ATTACH_PREFILL_MAX));
                p.add_writer(std::move(writer));
                StreamLane lane = new_lane(group, registration, false);
                lane.key = p.key();
                lane.ring = std::move(reader);
                s.lanes_->insert(std::move(lane));
            }
        }
    }
    // Moved only now because new_lane reads the rates from it above.
    registrations_.push_back(std::move(registration));
    return s;
}

}  // namespace tessel
