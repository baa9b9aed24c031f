// Recording exceptions that escape tasks and blocking jobs through the panic hook.
// Called by the command dispatcher's arms and run_blocking.
#include "async/task_failure.h"

#include <stdexcept>

#include "core/panic.h"

namespace tessel::async {

std::string report_task_failure(std::exception_ptr failure, std::string_view what, SourceSpot where) {
    std::string text = "unknown exception";
    bool recorded = false;
    try {
        std::rethrow_exception(failure);
    } catch (const Panic& e) {
        text = e.what();
        recorded = true;  // the hook ran where it was raised
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    if (!recorded)
        report_panic(PanicInfo{std::string(what) + " failed: " + text, PanicLocation{where.file_name(), where.line(), where.column()}});
    return text;
}

}  // namespace tessel::async
