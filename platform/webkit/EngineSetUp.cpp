#include "platform/webkit/EngineSetUp.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::webkit {

void prepareWebEngine() {
  static const bool prepared = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // The default context is the one every web view of the application uses.
    webkit_web_context_get_default();
    return true;
  }();
  (void)prepared;
}

}  // namespace platform::webkit
