// See clipboard_facility.h.
#include "shell/clipboard_facility.h"

namespace tessel::shell {

void register_clipboard_facility(FacilityRegistry& registry, ShellWindows& windows) {
    // `windows` is captured by reference and used on every later call, so it must outlive the
    // registered handler.
    registry.add_simple("clipboard-manager", "write_text", [&windows](const nlohmann::json& args, const CallSource&) {
        auto text = text_arg(args, "text");
        if (!text) return FacilityOutcome(Unexpected(std::move(text).error()));
        // size() counts bytes, not characters; a text of exactly 16,777,216 bytes still passes and
        // one byte more is refused.
        if (text->size() > CLIPBOARD_TEXT_LIMIT)
            return facility_error("the text is longer than " + std::to_string(CLIPBOARD_TEXT_LIMIT) +
                                  " bytes, the most the clipboard takes");
        windows.write_clipboard_text(*text);
        return facility_null();
    });
}

}  // namespace tessel::shell
