// The incoming-stream registry of one stream owner (a LAN receiver node, a WebRTC node, a speech stream):
// producers push mono frames under text keys, and every attached graph source gets its own lane per key.
// Producers call it from network tasks; the pipeline build attaches sources on the audio thread, through the
// registry's side of the stream seam (IncomingStreamEntry).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sample_ring.h"
#include "streams/incoming_stream_entry.h"
#include "streams/stream_jitter_settings.h"
#include "streams/stream_lane.h"
#include "streams/stream_selector.h"

namespace tessel {

class StreamSource;

// 64-bit FNV-1a of the key's part before its first ':' (the whole key's group is the empty text without one).
std::uint64_t stream_group_hash(std::string_view key);

// Consumers of a speech stream: the count of attached sources, and a notifier that the first one raises.
class StreamDemand {
public:
    std::uint64_t consumers() const { return consumers_.load(std::memory_order_seq_cst); }
    // One more consumer (a source attaching); the first one (0 -> 1) notifies.
    void add_consumer();
    // real-time: one consumer fewer, a single atomic step.
    void remove_consumer() { consumers_.fetch_sub(1, std::memory_order_acq_rel); }

private:
    std::atomic<std::uint64_t> consumers_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    bool notified_ = false;  // a 0 -> 1 notification not yet taken by a waiter
};

// One producer key's writing end, shared by the registry and the task that produces it: the write ends of its lane
// rings (one per source with a lane for the key) and its position in the stream. Its group's lock is the
// registry's, so that producers of one group and the registry's prefills keep one order.
class StreamProducer {
public:
    StreamProducer(std::string key, std::uint64_t group, std::shared_ptr<std::mutex> group_lock);

    const std::string& key() const { return key_; }
    std::uint64_t group() const { return group_; }

    // Writes the samples into every lane ring of the producer; `frame_count` is the number of codec frames they
    // stand for. Any thread but a block thread.
    void push_stream_frame(std::uint16_t sequence, std::uint16_t frame_count, std::span<const float> samples);

private:
    friend class IncomingStreamRegistry;

    struct Position {
        std::uint64_t next_sequence = 0;  // the extended sequence number expected next
        std::uint64_t frame_length = 0;   // samples per frame of the last push
    };

    // Group lock held: the samples into every ring whose lane still exists.
    void write_to_rings(std::span<const float> samples);
    Position position() const;
    void add_writer(SampleRingProducer writer);
    // Group lock held: a push of `samples` by key, one sequence number further.
    void advance_one(std::size_t samples);

    const std::string key_;
    const std::uint64_t group_;
    const std::shared_ptr<std::mutex> group_lock_;
    std::mutex writers_lock_;
    std::vector<SampleRingProducer> writers_;
    mutable std::mutex position_lock_;
    Position position_;
};

// The optional cells a speech stream's owner creates.
struct StreamRegistryCells {
    std::shared_ptr<StreamDemand> demand;
    std::shared_ptr<TtsOutputStats> stats;
    std::shared_ptr<std::atomic<bool>> hold;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
};

// Lock order, outermost first: registrations, group lock, producer map, a source's lane map, a producer's writer
// list, its position (attach reads the producer map alone, before any group lock). The block thread shares only the
// lane maps, which it never waits for.
class IncomingStreamRegistry final : public IncomingStreamEntry {
public:
    IncomingStreamRegistry(StreamJitterSettings settings, std::uint32_t source_rate, StreamRegistryCells cells = {});

    const StreamJitterSettings& settings() const { return settings_; }
    std::uint32_t source_rate() const { return source_rate_; }
    const StreamRegistryCells& cells() const { return cells_; }

    // Producer side (any thread but a block thread).
    // A fresh producer for `key` and a fresh lane for it in every attached source that reads the key, prefilled so
    // the new stream lines up with the most advanced stream of its group; an earlier producer or lane of the key is
    // replaced. The lanes are built before any source's lane map is taken, which is then held for the insertion
    // only.
    std::shared_ptr<StreamProducer> register_stream_producer(std::string key, std::uint16_t first_sequence);
    // The producer of `key` writes the samples, one sequence number further; a key without one changes nothing.
    void push_stream_samples_by_key(std::string_view key, std::span<const float> samples);
    // Drops the key's producer and its lane in every source.
    void reset_incoming_stream(std::string_view key);
    // Drops the key's producer only; the lanes stay until replaced or reset.
    void remove_stream_source(std::string_view key);
    // Drops every producer, every registration and every group lock.
    void clear_stream_registry();
    // Ends every stream (producers and their lanes in every source) but keeps the attached sources, so that a
    // pipeline that runs on gets lanes for the streams that come later (a WebRTC node that leaves a room).
    void close_stream_producers();
    // The largest target depth (samples) of the attached sources; none without a source. Never waits (the
    // synchronous commands ask it on the event loop): while a producer holds the registrations (it does while it
    // builds lanes), the depth it read last.
    std::optional<std::uint32_t> stream_buffer_depth();

    // Consumer side: one source per graph source node, made when its plan is built (audio thread). Selection i of
    // the source reads the lane keyed `selections[i].key`, or every lane under it for a prefix selector, whenever
    // such lanes come. The source has lanes only for the keys its selections select (a prefix "" selects all, and a
    // source without selections reads every key), so a stream nobody plays costs no ring and no conversion.
    StreamSource attach_stream_source(std::uint32_t output_rate, bool adaptive,
                                      std::vector<StreamSelector> selections = {});
    // The same as the consumer the plan's source step holds (IncomingStreamEntry).
    StreamConsumerPtr attach_consumer(std::uint32_t output_rate, bool adaptive,
                                      std::vector<StreamSelector> selections) override;

private:
    friend struct IncomingStreamRegistryProbe;  // tests: holds the registrations as a producer does

    struct SourceRegistration {
        std::shared_ptr<std::atomic<float>> ratio;
        std::shared_ptr<std::atomic<std::uint32_t>> target;
        std::weak_ptr<StreamLaneMap> lanes;
        std::uint32_t output_rate = 0;
        bool adaptive = false;
    };

    std::shared_ptr<std::mutex> group_lock(std::uint64_t group);
    void prune_locked();  // registrations_lock_ held
    StreamLane new_lane(std::uint64_t group, const SourceRegistration& reg, bool active) const;

    const StreamJitterSettings settings_;
    const std::uint32_t source_rate_;
    const StreamRegistryCells cells_;
    std::mutex producers_lock_;
    std::unordered_map<std::string, std::shared_ptr<StreamProducer>> producers_;
    std::mutex registrations_lock_;
    std::vector<SourceRegistration> registrations_;
    // The depth stream_buffer_depth read last (-1: none), its answer while a producer holds the registrations.
    std::atomic<std::int64_t> last_depth_{-1};
    std::mutex group_locks_lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<std::mutex>> group_locks_;
};

}  // namespace tessel
