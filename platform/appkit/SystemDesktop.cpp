#include "platform/appkit/SystemDesktop.h"

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/WorkspaceBackend.h"
#include "platform/quartz/KeyEventBackend.h"
#include "platform/x11/X11GlobalEvents.h"
#include "platform/x11/X11KeyEvents.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"

namespace platform::appkit {

void useSystemDesktop() {
  setWorkspaceBackend(x11::makeX11Workspace());
  quartz::setKeyEventBackend(x11::makeX11KeyEvents());
  // Without a server, a board of our own rather than the simulated applications' one.
  auto board = x11::makeX11Pasteboard();
  Pasteboard::setGeneral(board ? board : std::make_shared<Pasteboard>());
  auto primary = x11::makeX11Pasteboard("PRIMARY");
  Pasteboard::setPrimary(primary ? primary : std::make_shared<Pasteboard>());
  x11::startX11GlobalEvents();
}

void windowActivatedByAccessibility(std::int32_t pid) { x11::accessibilityActivated(pid); }

}  // namespace platform::appkit
