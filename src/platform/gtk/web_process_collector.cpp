/*
 * Puts one engine setting into the environment later child processes inherit; FALSE keeps an
 * existing value.
 */
#include "platform/gtk/web_process_collector.h"

#include <glib.h>

namespace tessel::gtk {

void leave_web_collections_to_allocation() { g_setenv(EDEN_TIMER_SETTING, EDEN_TIMER_OFF, FALSE); }

}  // namespace tessel::gtk
