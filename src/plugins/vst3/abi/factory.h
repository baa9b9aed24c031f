// Our declaration of the VST3 module surface: the plug-in factory, its records and the exported entry points
// of a Linux module. Used by module loading and scanning and by instance creation.
#pragma once

#include "plugins/vst3/abi/base.h"

namespace tessel::vst3_abi {

// IPluginFactory {7A4D811C-5211-4A1F-AED9-D2EE0B43BF9F}, IPluginFactory2 {0007B650-F24B-4C0B-A464-EDB9F00B2ABB}.
inline constexpr Tuid IPLUGIN_FACTORY_IID = make_tuid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Tuid IPLUGIN_FACTORY2_IID = make_tuid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);

struct PFactoryInfo {
    char vendor[64];
    char url[256];
    char email[128];
    std::int32_t flags;
};
static_assert(sizeof(PFactoryInfo) == 452);

struct PClassInfo {
    std::uint8_t cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
};
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, name) == 52);

struct PClassInfo2 {
    std::uint8_t cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
    std::uint32_t classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, subCategories) == 120 &&
              offsetof(PClassInfo2, version) == 312);

struct IPluginFactoryVtbl {
    FUnknownVtbl unknown;
    tresult (*getFactoryInfo)(void* self, PFactoryInfo* info);
    std::int32_t (*countClasses)(void* self);
    tresult (*getClassInfo)(void* self, std::int32_t index, PClassInfo* info);
    tresult (*createInstance)(void* self, const char* cid, const char* iid, void** obj);
};
struct IPluginFactory2Vtbl {
    IPluginFactoryVtbl factory;
    tresult (*getClassInfo2)(void* self, std::int32_t index, PClassInfo2* info);
};
static_assert(offsetof(IPluginFactory2Vtbl, getClassInfo2) == 7 * sizeof(void*));

// The exports of a Linux module.
using ModuleEntryFn = bool (*)(void* library_handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = void* (*)();

}  // namespace tessel::vst3_abi
