// Our declaration of the CLAP host object, which a plug-in receives at creation and calls back through.
// Built per instance by the CLAP host callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/entry.h"

namespace tessel::clap_abi {

struct Host {
    Version clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension)(const Host* host, const char* extension_id);
    void (*request_restart)(const Host* host);
    void (*request_process)(const Host* host);
    void (*request_callback)(const Host* host);
};

static_assert(sizeof(Host) == 88 && offsetof(Host, host_data) == 16 && offsetof(Host, get_extension) == 56 &&
              offsetof(Host, request_callback) == 80);

}  // namespace tessel::clap_abi
