// Our declaration of what a VST3 plug-in asks of its host: the host application, messages and attribute lists
// its halves exchange, and the editor side (plug view, plug frame, and the run loop Linux editors ask the frame
// for). Used by the host-side objects and the instance registry.
#pragma once

#include "plugins/vst3/abi/base.h"

namespace tessel::vst3_abi {

// IHostApplication {58E595CC-DB2D-4969-8B6A-AF8C36A664E5}, IMessage {936F033B-C6C0-47DB-BB08-82F813C1E613},
// IAttributeList {1E5F0AEB-CC7F-4533-A254-401138AD5EE4}.
inline constexpr Tuid IHOST_APPLICATION_IID = make_tuid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Tuid IMESSAGE_IID = make_tuid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
inline constexpr Tuid IATTRIBUTE_LIST_IID = make_tuid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);

struct IHostApplicationVtbl {
    FUnknownVtbl unknown;
    tresult (*getName)(void* self, TChar* name);
    tresult (*createInstance)(void* self, const std::uint8_t* cid, const std::uint8_t* iid, void** obj);
};

struct IMessageVtbl {
    FUnknownVtbl unknown;
    const char* (*getMessageID)(void* self);
    void (*setMessageID)(void* self, const char* id);
    void* (*getAttributes)(void* self);
};

struct IAttributeListVtbl {
    FUnknownVtbl unknown;
    tresult (*setInt)(void* self, const char* id, std::int64_t value);
    tresult (*getInt)(void* self, const char* id, std::int64_t* value);
    tresult (*setFloat)(void* self, const char* id, double value);
    tresult (*getFloat)(void* self, const char* id, double* value);
    tresult (*setString)(void* self, const char* id, const TChar* string);
    tresult (*getString)(void* self, const char* id, TChar* string, std::uint32_t sizeInBytes);
    tresult (*setBinary)(void* self, const char* id, const void* data, std::uint32_t sizeInBytes);
    tresult (*getBinary)(void* self, const char* id, const void** data, std::uint32_t* sizeInBytes);
};
static_assert(offsetof(IAttributeListVtbl, getBinary) == 10 * sizeof(void*));

// IPlugView {5BC32507-D060-49EA-A615-1B522B755B29}, IPlugFrame {367FAF01-AFA9-4693-8D4D-A2A0ED0882A3}.
inline constexpr Tuid IPLUG_VIEW_IID = make_tuid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Tuid IPLUG_FRAME_IID = make_tuid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
// The platform type of an X11 parent: its window id.
inline constexpr const char* PLATFORM_TYPE_X11 = "X11EmbedWindowID";

struct ViewRect {
    std::int32_t left, top, right, bottom;
};

struct IPlugViewVtbl {
    FUnknownVtbl unknown;
    tresult (*isPlatformTypeSupported)(void* self, const char* type);
    tresult (*attached)(void* self, void* parent, const char* type);
    tresult (*removed)(void* self);
    tresult (*onWheel)(void* self, float distance);
    tresult (*onKeyDown)(void* self, TChar key, std::int16_t keyCode, std::int16_t modifiers);
    tresult (*onKeyUp)(void* self, TChar key, std::int16_t keyCode, std::int16_t modifiers);
    tresult (*getSize)(void* self, ViewRect* size);
    tresult (*onSize)(void* self, ViewRect* newSize);
    tresult (*onFocus)(void* self, TBool state);
    tresult (*setFrame)(void* self, void* frame);
    tresult (*canResize)(void* self);
    tresult (*checkSizeConstraint)(void* self, ViewRect* rect);
};
static_assert(offsetof(IPlugViewVtbl, setFrame) == 12 * sizeof(void*));

struct IPlugFrameVtbl {
    FUnknownVtbl unknown;
    tresult (*resizeView)(void* self, void* view, ViewRect* newSize);
};

// The Linux run loop a view asks its frame for: IRunLoop {18C35366-9776-4F1A-9C5B-83857A871389}, and the
// handlers it calls back, IEventHandler {561E65C9-13A0-496F-813A-2C35654D7983} and
// ITimerHandler {10BDD94F-4142-4774-821F-AD8FECA72CA9}.
inline constexpr Tuid IRUN_LOOP_IID = make_tuid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr Tuid IEVENT_HANDLER_IID = make_tuid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Tuid ITIMER_HANDLER_IID = make_tuid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

struct IRunLoopVtbl {
    FUnknownVtbl unknown;
    tresult (*registerEventHandler)(void* self, void* handler, int fd);
    tresult (*unregisterEventHandler)(void* self, void* handler);
    tresult (*registerTimer)(void* self, void* handler, std::uint64_t milliseconds);
    tresult (*unregisterTimer)(void* self, void* handler);
};
struct IEventHandlerVtbl {
    FUnknownVtbl unknown;
    void (*onFDIsSet)(void* self, int fd);
};
struct ITimerHandlerVtbl {
    FUnknownVtbl unknown;
    void (*onTimer)(void* self);
};

}  // namespace tessel::vst3_abi
