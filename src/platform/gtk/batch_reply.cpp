#include "platform/gtk/batch_reply.h"

#include <string>
#include <utility>

namespace tessel::gtk {

JSCValue* batch_reply_value(JSCContext* context, const shell::TakenBatch& batch) {
    // Each text is handed over with its length: the engine then takes ASCII as it is (one check and one copy),
    // where a C string of it was measured, converted to 16-bit characters and copied back to 8-bit ones, about half
    // of the answer's time. (An array buffer of the samples' bytes would reach the page as an empty object: the
    // reply carries no binary data.)
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    for (const auto& [name, text] : {std::pair{"batch", &batch.events}, std::pair{"samples", &batch.samples}}) {
        GBytes* bytes = g_bytes_new_static(text->data(), text->size());
        JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        jsc_value_object_set_property(value, name, string);
        g_object_unref(string);
    }
    return value;
}

}  // namespace tessel::gtk
