// A task or job that ended by an exception: the exception is recorded as a panic (unless panic() already did)
// and turned into the text the caller answers with. Used by the command dispatcher and run_blocking.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/source_spot.h"

namespace tessel::async {

// Records the exception through the panic hook and returns its text ("unknown exception" when it has none).
std::string report_task_failure(std::exception_ptr failure, std::string_view what,
                                SourceSpot where = SourceSpot::current());

}  // namespace tessel::async
