/*
 * Keeps the process-wide screen list and converts between the display's root space, where y runs
 * down, and screen space, where y runs up. Monitors come in through setScreensFromRoot(), which
 * converts them and hands them to setScreens(), the one place that replaces the list. The list and
 * the root origin change under one mutex, so a conversion works from a single layout.
 */
#include "platform/appkit/Screen.h"

#include <atomic>
#include <mutex>

#include "platform/appkit/ScreenDisplay.h"
#include "platform/foundation/Clock.h"

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

struct Layout {
  std::vector<Screen> list{Screen{pf::CGRectMake(0, 0, 1440, 900), pf::CGRectMake(0, 0, 1440, 875)}};
  pf::CGPoint rootOrigin;
};

std::mutex& layoutMutex() {
  static std::mutex m;
  return m;
}

Layout& layout() {
  static Layout l;
  return l;
}

// Whether the display was asked for its monitors, or a list was set by hand (which the first
// read must then not replace).
std::atomic<bool>& displayAsked() {
  static std::atomic<bool> asked{false};
  return asked;
}

// The first screen's height and root origin, read together.
struct Placement {
  double height = 0;
  pf::CGPoint origin;
};

Placement placement() {
  std::lock_guard lock(layoutMutex());
  const Layout& l = layout();
  return {l.list.empty() ? 0 : l.list.front().frame.height(), l.rootOrigin};
}

// A rectangle's root y is its top edge but its screen y is its bottom edge, hence the height taken
// off as well. With a first screen 900 high at root (1920, 0), a 300 x 200 rectangle at root
// (2000, 100) lands at (80, 600).
pf::CGRect fromRoot(const Placement& p, pf::CGRect root) {
  return pf::CGRectMake(root.minX() - p.origin.x, p.height - (root.minY() - p.origin.y) - root.height(),
                        root.width(), root.height());
}

}  // namespace

std::vector<Screen> Screen::screens() {
  // GTK lives on the main thread; other threads take the list as it stands.
  if (!displayAsked().load() && pf::isMainThread() && !displayAsked().exchange(true)) watchDisplayScreens();
  // Locked only after the display has been read, because that read ends in setScreens(), which
  // takes this same non-recursive mutex.
  std::lock_guard lock(layoutMutex());
  return layout().list;
}

void Screen::setScreens(std::vector<Screen> screens, pf::CGPoint firstRootOrigin) {
  displayAsked() = true;
  std::lock_guard lock(layoutMutex());
  layout().list = std::move(screens);
  layout().rootOrigin = firstRootOrigin;
}

void Screen::setScreensFromRoot(const std::vector<RootMonitor>& monitors) {
  // With no monitors reported the previous list stays, so readers still find a first screen to
  // measure from.
  if (monitors.empty()) return;
  const pf::CGRect& first = monitors.front().geometry;
  // Built from the new first monitor, since placement() would still give the old layout. The first
  // frame always comes out at (0, 0); with it 1080 high at root (1280, 0), a 1280 x 1024 monitor
  // at root (0, 0) gets the frame origin (-1280, 56).
  Placement p{first.height(), {first.minX(), first.minY()}};
  std::vector<Screen> list;
  for (const auto& m : monitors) list.push_back(Screen{fromRoot(p, m.geometry), fromRoot(p, m.workarea)});
  setScreens(std::move(list), p.origin);
}

pf::CGPoint Screen::firstRootOrigin() {
  std::lock_guard lock(layoutMutex());
  return layout().rootOrigin;
}

pf::CGPoint Screen::pointFromRoot(pf::CGPoint root) {
  Placement p = placement();
  return {root.x - p.origin.x, p.height - (root.y - p.origin.y)};
}

pf::CGPoint Screen::pointToRoot(pf::CGPoint screen) {
  Placement p = placement();
  return {screen.x + p.origin.x, p.origin.y + p.height - screen.y};
}

pf::CGRect Screen::rectFromRoot(pf::CGRect root) { return fromRoot(placement(), root); }

pf::CGRect Screen::rectToRoot(pf::CGRect screen) {
  Placement p = placement();
  // The top edge in root space comes from maxY: the rectangle at (80, 600) above has maxY 800, and
  // 900 - 800 gives back root y 100.
  return pf::CGRectMake(screen.minX() + p.origin.x, p.origin.y + p.height - screen.maxY(), screen.width(),
                        screen.height());
}

pf::CGRect Screen::accessibilityFromRoot(pf::CGRect root) {
  pf::CGPoint o = firstRootOrigin();
  return root.offsetBy(-o.x, -o.y);
}

pf::CGPoint Screen::accessibilityPointToRoot(pf::CGPoint accessibility) {
  pf::CGPoint o = firstRootOrigin();
  return {accessibility.x + o.x, accessibility.y + o.y};
}

}  // namespace platform::appkit
