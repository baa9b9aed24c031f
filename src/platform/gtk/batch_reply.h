// The value a request for events is answered with: an object of the batch's two texts, `batch` (the JSON text of
// its pairs) and `samples` (the base64 of its scopes' samples), which the page's shell runtime hands on to the page's
// listeners (see shell/event_batch.h).
#pragma once

#include <jsc/jsc.h>

#include "shell/event_batch.h"

namespace tessel::gtk {

// A new value in `context` (the caller's reference). The texts must be UTF-8 (the samples are ASCII).
JSCValue* batch_reply_value(JSCContext* context, const shell::TakenBatch& batch);

}  // namespace tessel::gtk
