// Our declaration of the VST3 base layer as Linux plug-ins are built: result codes, 16-byte interface ids in
// plain byte order, and FUnknown, the first three slots of every interface table. Used by every VST3 host file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessel::vst3_abi {

// Result codes of a Linux (non-COM) build.
using tresult = std::int32_t;
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;

using TBool = std::uint8_t;
using TChar = char16_t;
using String128 = TChar[128];
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;

// An interface or class id: off Windows the four 32-bit groups of the registry form, each big-endian.
struct Tuid {
    std::uint8_t bytes[16];
    bool operator==(const Tuid&) const = default;
};

constexpr Tuid make_tuid(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    Tuid t{};
    const std::uint32_t parts[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) t.bytes[i * 4 + k] = static_cast<std::uint8_t>(parts[i] >> (24 - 8 * k));
    return t;
}

inline bool same_tuid(const void* id, const Tuid& known) { return id && std::memcmp(id, known.bytes, 16) == 0; }

// FUnknown {00000000-0000-0000-C000-000000000046}.
inline constexpr Tuid FUNKNOWN_IID = make_tuid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

// Slots 0 to 2 of every interface table. `self` is the interface pointer: the address of its table pointer.
struct FUnknownVtbl {
    tresult (*queryInterface)(void* self, const std::uint8_t* iid, void** obj);
    std::uint32_t (*addRef)(void* self);
    std::uint32_t (*release)(void* self);
};
static_assert(sizeof(FUnknownVtbl) == 24);

// An interface pointer as seen from outside: its first word is the table.
template <typename Vtbl>
struct Interface {
    const Vtbl* vtbl;
};

// Calls on any interface through its FUnknown slots.
inline std::uint32_t add_ref(void* obj) { return (*static_cast<const FUnknownVtbl* const*>(obj))->addRef(obj); }
inline std::uint32_t release(void* obj) { return (*static_cast<const FUnknownVtbl* const*>(obj))->release(obj); }
inline tresult query(void* obj, const Tuid& iid, void** out) {
    return (*static_cast<const FUnknownVtbl* const*>(obj))->queryInterface(obj, iid.bytes, out);
}

// The interface table of an interface pointer.
template <typename Vtbl>
const Vtbl& vtbl_of(void* obj) {
    return **static_cast<const Vtbl* const*>(obj);
}

// IBStream {C3BF6EA2-3099-4752-9B6B-F9901EE33E9B}, ISizeableStream {04F9549E-E02F-4E6E-87E8-6A8747F4E17F}.
inline constexpr Tuid IBSTREAM_IID = make_tuid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Tuid ISIZEABLE_STREAM_IID = make_tuid(0x04F9549E, 0xE02F4E6E, 0x87E86A87, 0x47F4E17F);
inline constexpr std::int32_t kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2;

struct IBStreamVtbl {
    FUnknownVtbl unknown;
    tresult (*read)(void* self, void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead);
    tresult (*write)(void* self, void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten);
    tresult (*seek)(void* self, std::int64_t pos, std::int32_t mode, std::int64_t* result);
    tresult (*tell)(void* self, std::int64_t* pos);
};
struct ISizeableStreamVtbl {
    FUnknownVtbl unknown;
    tresult (*getStreamSize)(void* self, std::int64_t* size);
    tresult (*setStreamSize)(void* self, std::int64_t size);
};

// IPluginBase {22888DDB-156E-45AE-8358-B34808190625}: slots 3 and 4 of a component and a controller.
inline constexpr Tuid IPLUGIN_BASE_IID = make_tuid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
struct IPluginBaseVtbl {
    FUnknownVtbl unknown;
    tresult (*initialize)(void* self, void* context);
    tresult (*terminate)(void* self);
};

}  // namespace tessel::vst3_abi
