// What the main interface file does: the application gets one AppDelegate as its delegate, and
// the app window comes up once the application's run loop runs.
#include "AppDelegate.h"
#include "core/AppWindow.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {
// Kept for the life of the process (closing the window only orders it out); never torn down at
// exit, after the toolkit it lives in. A static the program reads, so the compiler keeps it and
// the window stays reachable rather than lost.
std::shared_ptr<AppWindow>* theAppWindow = nullptr;
}  // namespace

void showAppWindow() {
  if (!theAppWindow) {
    theAppWindow = new std::shared_ptr<AppWindow>(AppWindow::load());
    return;
  }
  if (const auto& ui = *theAppWindow; ui && ui->window) ui->window->makeKeyAndOrderFront();
}

std::shared_ptr<platform::appkit::ApplicationDelegate> makeAppDelegate() {
  platform::foundation::mainAsync([] {
    if (!theAppWindow) theAppWindow = new std::shared_ptr<AppWindow>(AppWindow::load());
  });
  return std::make_shared<AppDelegate>();
}
}  // namespace tessaly
