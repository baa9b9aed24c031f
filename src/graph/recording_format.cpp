// The format of a file recording ("kind" wav, flac, opus, mp3, aac, aiff with its settings), its channel
// limit and its JSON reader. Used by graph validation, the pipeline build and the recorder's encoder factory.
#include "graph/recording_format.h"

#include "core/json_record_reader.h"

namespace tessel {
namespace {

using json_read::Presence;
using json_read::ReadResult;
using json_read::RecordReader;
using json_read::UnitForm;
using Json = nlohmann::json;

// Turns a JSON value into a RecordingFormat and answers questions about a finished one. Reading
// runs in two steps: read_kind turns the kind text into an index, then read_members uses that
// index to choose the variant and its fields. The object and array forms share both steps, and an
// error from either is handed back as the result. The same index links the kind names, this limit
// table, the case labels and the std::variant alternatives, so a new or moved format must change
// in all of them together.
constexpr std::array<std::uint16_t, 6> CHANNEL_LIMITS = {512, 8, 2, 2, 48, 512};

// The members of a tagged record are buffered before they are read, so a unit value may also be {}.
template <typename E, std::size_t N>
auto member_enum_reader(const std::array<std::string_view, N>& names) {
    // The lambda keeps a reference to the name table, not a copy, so the table must outlive the
    // reader. The tables passed in this file are namespace-scope constants, which do.
    return [&names](const Json& value) -> ReadResult<E> {
        auto index = json_read::read_enum_index(value, names, UnitForm::NullOrEmptyMap);
        if (!index) return Unexpected(std::move(index).error());
        return static_cast<E>(*index);
    };
}

// The kind: a string naming one of the six variants.
ReadResult<std::size_t> read_kind(const Json& value) {
    // This check must come first, because get_ref throws when the value is not a string.
    if (!value.is_string()) return Unexpected(json_read::invalid_type_of(value, "variant identifier"));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < RECORDING_FORMAT_KIND_NAMES.size(); ++i) {
        // The match is exact and case-sensitive. The position found is the result: "opus" gives 2.
        if (RECORDING_FORMAT_KIND_NAMES[i] == text) return i;
    }
    return Unexpected(json_read::unknown_variant(text, RECORDING_FORMAT_KIND_NAMES));
}

// Reads the members of the variant `kind` from an object (the "kind" key among them is skipped) or from
// the array of member elements (the kind element already removed).
ReadResult<RecordingFormat> read_members(std::size_t kind, const Json& members) {
    // WAV and PCM depths need separate readers because their indexes differ: "i24" is 1 in the WAV
    // names but 0 in the PCM names.
    const auto wav_depth = member_enum_reader<WavBitDepth>(WAV_BIT_DEPTH_NAMES);
    const auto pcm_depth = member_enum_reader<PcmBitDepth>(PCM_BIT_DEPTH_NAMES);
    const auto compression = member_enum_reader<FlacCompression>(FLAC_COMPRESSION_NAMES);
    const auto application = member_enum_reader<OpusApplication>(OPUS_APPLICATION_NAMES);
    constexpr auto Required = Presence::Required;

    // Starts as the default WAV format; the chosen case replaces it with its own alternative.
    RecordingFormat out;
    std::optional<std::string> error;
    // Each case reads into a local struct and copies it to the result only after read has filled
    // it in.
    switch (kind) {
        case 0: {
            RecordingFormat::Wav v;
            error = RecordReader("struct variant RecordingFormat::Wav",
                                 "struct variant RecordingFormat::Wav with 1 element")
                        .field("bitDepth", v.bit_depth, wav_depth, Required)
                        .read(members);
            out.value = v;
            break;
        }
        case 1: {
            RecordingFormat::Flac v;
            error = RecordReader("struct variant RecordingFormat::Flac",
                                 "struct variant RecordingFormat::Flac with 2 elements")
                        .field("bitDepth", v.bit_depth, pcm_depth, Required)
                        .field("compression", v.compression, compression, Required)
                        .read(members);
            out.value = v;
            break;
        }
        case 2: {
            RecordingFormat::Opus v;
            error = RecordReader("struct variant RecordingFormat::Opus",
                                 "struct variant RecordingFormat::Opus with 2 elements")
                        .field("bitrate", v.bitrate, json_read::read_u32, Required)
                        .field("application", v.application, application, Required)
                        .read(members);
            out.value = v;
            break;
        }
        case 3: {
            RecordingFormat::Mp3 v;
            error = RecordReader("struct variant RecordingFormat::Mp3",
                                 "struct variant RecordingFormat::Mp3 with 1 element")
                        .field("bitrateKbps", v.bitrate_kbps, json_read::read_u32, Required)
                        .read(members);
            out.value = v;
            break;
        }
        case 4: {
            RecordingFormat::Aac v;
            error = RecordReader("struct variant RecordingFormat::Aac",
                                 "struct variant RecordingFormat::Aac with 1 element")
                        .field("bitrate", v.bitrate, json_read::read_u32, Required)
                        .read(members);
            out.value = v;
            break;
        }
        // Takes index 5, "aiff", since read_kind returns nothing above 5.
        default: {
            RecordingFormat::Aiff v;
            error = RecordReader("struct variant RecordingFormat::Aiff",
                                 "struct variant RecordingFormat::Aiff with 1 element")
                        .field("bitDepth", v.bit_depth, pcm_depth, Required)
                        .read(members);
            out.value = v;
            break;
        }
    }
    // Checked once for all cases, so a partly read variant is never returned.
    if (error) return Unexpected(std::move(*error));
    return out;
}

// Members besides the kind: two for flac (1) and opus (2), one for the rest. It must agree with
// the fields listed in read_members, or the array form drops or miscounts elements.
std::size_t member_count(std::size_t kind) { return kind == 1 || kind == 2 ? 2 : 1; }

}  // namespace

std::string_view recording_format_kind_name(const RecordingFormat& format) {
    return RECORDING_FORMAT_KIND_NAMES[format.value.index()];
}

std::uint16_t recording_format_channel_limit(const RecordingFormat& format) {
    // A flac format holds index 1, so its limit is 8.
    return CHANNEL_LIMITS[format.value.index()];
}

ReadResult<RecordingFormat> read_recording_format(const Json& value) {
    if (value.is_object()) {
        // The kind is settled first, wherever it stands; the other members are read afterwards.
        auto kind_member = value.find("kind");
        if (kind_member == value.end()) return Unexpected(json_read::missing_field("kind"));
        auto kind = read_kind(*kind_member);
        if (!kind) return Unexpected(std::move(kind).error());
        return read_members(*kind, value);
    }
    if (value.is_array()) {
        // An empty array must stop here: value[0] would be out of range and size() - 1 would wrap
        // around.
        if (value.empty()) return Unexpected(json_read::missing_field("kind"));
        auto kind = read_kind(value[0]);
        if (!kind) return Unexpected(std::move(kind).error());
        std::size_t count = member_count(*kind);
        std::size_t present = value.size() - 1;
        Json members = Json::array();
        // Copies at most count elements after the kind, so surplus ones never reach the record
        // reader. A short array is passed on short.
        for (std::size_t i = 1; i < value.size() && i <= count; ++i) members.push_back(value[i]);
        auto format = read_members(*kind, members);
        // A member error wins over a length error. For ["flac", "i16", "best", "x"], present is 3
        // and count is 2: the two members read well, then the length is refused.
        if (!format || present <= count) return format;
        return Unexpected(json_read::invalid_length(
            present, std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence")));
    }
    // Reached by null, strings, numbers and booleans, so a bare "wav" is not a format.
    return Unexpected(json_read::invalid_type_of(value, "internally tagged enum RecordingFormat"));
}

}  // namespace tessel
