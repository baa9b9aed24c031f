// The updater facility's commands: "check" (as check_for_updates: a found release is kept under a resource id),
// "download_and_install" (the kept release by its "rid": downloaded with its progress as "updater://download"
// events, verified, installed; the answer comes when it is done), and "resources|close" (drops a kept release).
// "download" and "install" alone are not offered: the archive is only ever installed in the step that verified it.
// Registered at start by the application, which owns the update service.
#pragma once

#include <functional>
#include <memory>

#include "core/app_handle.h"
#include "shell/facility_registry.h"
#include "update/update_service.h"

namespace tessel::shell {

// The event of a download's progress: {"rid", "event": "Started"|"Progress"|"Finished", "data": {...}}, with
// "contentLength" (a number or null) in Started's data and "chunkLength" in Progress's.
inline constexpr const char* UPDATER_DOWNLOAD_EVENT = "updater://download";

// `run_blocking` runs a job on a thread that may wait on the network and the disk.
void register_updater_facility(FacilityRegistry& registry, std::shared_ptr<update::UpdateService> updates,
                               std::function<void(std::function<void()>)> run_blocking, AppHandle app);

}  // namespace tessel::shell
