#pragma once
// Downloads of the web views: the program's handler picks the destination, the engine writes it.
#include <webkit2/webkit2.h>

namespace host::gtk {

class GtkBackend;

void connect_downloads(GtkBackend& backend, WebKitWebContext* context);

}  // namespace host::gtk
