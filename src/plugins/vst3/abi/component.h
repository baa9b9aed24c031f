// Our declaration of the VST3 processing side: component, audio processor, edit controller, connection points,
// component handler, parameter changes and the records they exchange. Used by instance creation and the node.
#pragma once

#include "plugins/vst3/abi/base.h"

namespace tessel::vst3_abi {

// IComponent {E831FF31-F2D5-4301-928E-BBEE25697802}, IAudioProcessor {42043F99-B7DA-453C-A569-E79D9AAEC33D},
// IEditController {DCD7BBE3-7742-448D-A874-AACC979C759E}, IConnectionPoint {70A4156F-6E6E-4026-9891-48BFAA60D8D1},
// IComponentHandler {93A0BEA3-0BD0-45DB-8E89-0B0CC1E46AC6}, IParameterChanges {A4779663-0BB6-4A56-B443-84A8466FEB9D},
// IParamValueQueue {01263A18-ED07-4F6F-98C9-D3564686F9BA}.
inline constexpr Tuid ICOMPONENT_IID = make_tuid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
// The dashes of the registry form are dropped and the 32 digits regrouped in eights, so B7DA-453C
// becomes 0xB7DA453C. make_tuid then stores each group high byte first: 0x42043F99 gives the bytes
// 42 04 3F 99, which same_tuid compares with memcmp.
inline constexpr Tuid IAUDIO_PROCESSOR_IID = make_tuid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Tuid IEDIT_CONTROLLER_IID = make_tuid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Tuid ICONNECTION_POINT_IID = make_tuid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Tuid ICOMPONENT_HANDLER_IID = make_tuid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Tuid IPARAMETER_CHANGES_IID = make_tuid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Tuid IPARAM_VALUE_QUEUE_IID = make_tuid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

// Values for the type, dir and processMode arguments and fields below. Several share the value 0,
// so the compiler cannot catch one passed in place of another.
inline constexpr std::int32_t kAudio = 0;
inline constexpr std::int32_t kInput = 0, kOutput = 1;
inline constexpr std::int32_t kMain = 0;
inline constexpr std::int32_t kRealtime = 0;
inline constexpr std::int32_t kSample32 = 0;

// The plug-in fills this record through getBusInfo, so field order and sizes are binary contract.
// Three 4-byte fields and a 256-byte name (128 UTF-16 units) put busType at 12 + 256 = 268, and
// two more 4-byte fields end the record at 276.
struct BusInfo {
    std::int32_t mediaType;
    std::int32_t direction;
    std::int32_t channelCount;
    String128 name;
    std::int32_t busType;
    std::uint32_t flags;
};
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, busType) == 268);

struct RoutingInfo {
    std::int32_t mediaType;
    std::int32_t busIndex;
    std::int32_t channel;
};

// One id and three 256-byte strings take 772 bytes, and stepCount fills 772 to 775. The double
// therefore lands on 776, a multiple of 8, without padding; unitId and flags complete the 792
// bytes.
struct ParameterInfo {
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    std::int32_t stepCount;
    ParamValue defaultNormalizedValue;
    std::int32_t unitId;
    std::int32_t flags;
};
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, defaultNormalizedValue) == 776);
// Bit masks for ParameterInfo::flags, to be tested with & because several can be set at once: a
// hidden read-only parameter carries 16 + 2 = 18.
inline constexpr std::int32_t kIsList = 1 << 3, kIsReadOnly = 1 << 1, kIsHidden = 1 << 4,
                              kIsProgramChange = 1 << 15;

// The three integers end at byte 12; the compiler adds 4 bytes of padding so that sampleRate is
// 8-byte aligned at 16.
struct ProcessSetup {
    std::int32_t processMode;
    std::int32_t symbolicSampleSize;
    std::int32_t maxSamplesPerBlock;
    double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);

struct AudioBusBuffers {
    // Also the length of the pointer array in channelBuffers32. Four bytes of padding follow,
    // since silenceFlags must start at 8.
    std::int32_t numChannels;
    // One bit a channel, bit 0 for channel 0; a set bit marks that channel's buffer as silent.
    std::uint64_t silenceFlags;
    float** channelBuffers32;  // shares its slot with the 64-bit buffers, which this host never uses
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, channelBuffers32) == 16);

// Passed by pointer to IAudioProcessorVtbl::process for one block. Five integers end at byte 20,
// padding brings inputs to 24, and seven 8-byte pointers fill the rest: 24 + 56 = 80.
struct ProcessData {
    std::int32_t processMode;
    std::int32_t symbolicSampleSize;
    // Frames in this block, which must not exceed the maxSamplesPerBlock given to setupProcessing.
    std::int32_t numSamples;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    // The untyped pointers here and below stand for interface pointers, whose first word is a
    // table; this one is read through IParameterChangesVtbl.
    void* inputParameterChanges;
    void* outputParameterChanges;
    void* inputEvents;
    void* outputEvents;
    void* processContext;
};
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, inputParameterChanges) == 40 && offsetof(ProcessData, processContext) == 72);

// Calls go by slot position, so moving or dropping an entry would make the host call a different
// function. IPluginBaseVtbl takes slots 0 to 4 and getControllerClassId is slot 5, which makes
// getState slot 13, as the assertion below checks.
struct IComponentVtbl {
    IPluginBaseVtbl base;
    tresult (*getControllerClassId)(void* self, std::uint8_t* classId);
    tresult (*setIoMode)(void* self, std::int32_t mode);
    std::int32_t (*getBusCount)(void* self, std::int32_t type, std::int32_t dir);
    tresult (*getBusInfo)(void* self, std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo* bus);
    tresult (*getRoutingInfo)(void* self, RoutingInfo* in, RoutingInfo* out);
    tresult (*activateBus)(void* self, std::int32_t type, std::int32_t dir, std::int32_t index, TBool state);
    tresult (*setActive)(void* self, TBool state);
    tresult (*setState)(void* self, void* stream);
    tresult (*getState)(void* self, void* stream);
};
static_assert(offsetof(IComponentVtbl, getState) == 13 * sizeof(void*));

// Starts straight after FUnknown, without initialize and terminate, so setBusArrangements is slot
// 3 and process slot 9. In use, setupProcessing comes while the component is inactive, then
// IComponentVtbl::setActive, then setProcessing, and only then process.
struct IAudioProcessorVtbl {
    FUnknownVtbl unknown;
    tresult (*setBusArrangements)(void* self, SpeakerArrangement* inputs, std::int32_t numIns,
                                  SpeakerArrangement* outputs, std::int32_t numOuts);
    tresult (*getBusArrangement)(void* self, std::int32_t dir, std::int32_t index, SpeakerArrangement* arr);
    tresult (*canProcessSampleSize)(void* self, std::int32_t symbolicSampleSize);
    std::uint32_t (*getLatencySamples)(void* self);
    tresult (*setupProcessing)(void* self, ProcessSetup* setup);
    tresult (*setProcessing)(void* self, TBool state);
    tresult (*process)(void* self, ProcessData* data);
    std::uint32_t (*getTailSamples)(void* self);
};
static_assert(offsetof(IAudioProcessorVtbl, process) == 9 * sizeof(void*));

struct IEditControllerVtbl {
    IPluginBaseVtbl base;
    // Takes the state written by the component's getState, so the controller can match its
    // parameters to the processor; setState and getState below carry the controller's own data
    // instead.
    tresult (*setComponentState)(void* self, void* stream);
    tresult (*setState)(void* self, void* stream);
    tresult (*getState)(void* self, void* stream);
    std::int32_t (*getParameterCount)(void* self);
    tresult (*getParameterInfo)(void* self, std::int32_t index, ParameterInfo* info);
    // There is no size argument: the plug-in writes into a String128, so the caller must supply
    // room for 128 TChar.
    tresult (*getParamStringByValue)(void* self, ParamID id, ParamValue value, TChar* string);
    tresult (*getParamValueByString)(void* self, ParamID id, TChar* string, ParamValue* value);
    // Normalized values run from 0 to 1; the plain value is in the parameter's own units, and only
    // the plug-in knows the mapping between them.
    ParamValue (*normalizedParamToPlain)(void* self, ParamID id, ParamValue value);
    ParamValue (*plainParamToNormalized)(void* self, ParamID id, ParamValue value);
    ParamValue (*getParamNormalized)(void* self, ParamID id);
    tresult (*setParamNormalized)(void* self, ParamID id, ParamValue value);
    tresult (*setComponentHandler)(void* self, void* handler);
    // Returns an interface pointer that carries a reference for the caller to release, or null
    // when there is no editor.
    void* (*createView)(void* self, const char* name);
};
static_assert(offsetof(IEditControllerVtbl, createView) == 17 * sizeof(void*));

struct IConnectionPointVtbl {
    FUnknownVtbl unknown;
    tresult (*connect)(void* self, void* other);
    tresult (*disconnect)(void* self, void* other);
    tresult (*notify)(void* self, void* message);
};

// The direction is reversed here: the host supplies this table and the plug-in calls it, after
// receiving the object through setComponentHandler. A user gesture arrives as beginEdit, any
// number of performEdit calls, then endEdit for the same id.
struct IComponentHandlerVtbl {
    FUnknownVtbl unknown;
    tresult (*beginEdit)(void* self, ParamID id);
    tresult (*performEdit)(void* self, ParamID id, ParamValue valueNormalized);
    tresult (*endEdit)(void* self, ParamID id);
    tresult (*restartComponent)(void* self, std::int32_t flags);
};

// Holds one queue per changed parameter for a block. Both void* results are parameter queues, to
// be called through IParamValueQueueVtbl.
struct IParameterChangesVtbl {
    FUnknownVtbl unknown;
    std::int32_t (*getParameterCount)(void* self);
    void* (*getParameterData)(void* self, std::int32_t index);
    void* (*addParameterData)(void* self, const ParamID* id, std::int32_t* index);
};

// The changes of a single parameter within one block, as points of a normalized value at a
// sampleOffset counted from the block's first frame.
struct IParamValueQueueVtbl {
    FUnknownVtbl unknown;
    ParamID (*getParameterId)(void* self);
    std::int32_t (*getPointCount)(void* self);
    tresult (*getPoint)(void* self, std::int32_t index, std::int32_t* sampleOffset, ParamValue* value);
    tresult (*addPoint)(void* self, std::int32_t sampleOffset, ParamValue value, std::int32_t* index);
};

}  // namespace tessel::vst3_abi
