/*
 * Builds input events and passes them through the registered monitors. Mouse and scroll events
 * take a screen location and store it relative to their window. Global monitors only watch an
 * event, while local ones run in turn before the window gets it and may replace or swallow it. The
 * pointer location, the pressed buttons and the monitor lists are shared by the whole process and
 * kept without locking.
 */
#include "platform/appkit/Event.h"

#include <algorithm>
#include <vector>

#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Layer.h"
#include "platform/appkit/Window.h"

namespace platform::appkit {

namespace pf = platform::foundation;

namespace {

pf::CGPoint& pointer() {
  static pf::CGPoint p{0, 0};
  return p;
}

std::uint32_t& buttons() {
  static std::uint32_t b = 0;
  return b;
}

// Just one of the two handlers is set, depending on the list that holds the entry.
struct Monitor {
  std::uint64_t id;
  EventMask mask;
  EventMonitor::GlobalHandler global;
  EventMonitor::LocalHandler local;
};

struct Monitors {
  // Both lists draw their ids from this counter, so an id names one monitor across the two.
  std::uint64_t next = 1;
  bool refuse = false;
  std::vector<Monitor> global;
  std::vector<Monitor> local;
};

Monitors& monitors() {
  static Monitors m;
  return m;
}

}  // namespace

pf::CGPoint Event::locationOnScreen() const {
  if (auto w = window.lock()) {
    pf::CGRect f = w->frame();
    return {f.origin.x + locationInWindow.x, f.origin.y + locationInWindow.y};
  }
  // An event made without a window already holds its screen location.
  return locationInWindow;
}

pf::CGPoint Event::mouseLocation() { return pointer(); }
void Event::setMouseLocation(pf::CGPoint location) { pointer() = location; }
std::uint32_t Event::pressedMouseButtons() { return buttons(); }
void Event::setPressedMouseButtons(std::uint32_t b) { buttons() = b; }

Event Event::mouse(EventType type, pf::CGPoint location, std::shared_ptr<Window> window, int clickCount) {
  Event e;
  e.type = type;
  e.clickCount = clickCount;
  e.timestamp = CACurrentMediaTime();
  if (window) {
    pf::CGRect f = window->frame();
    // The reverse of locationOnScreen(): with a window at (100, 50), a click at (130, 90) is
    // stored as (30, 40).
    e.locationInWindow = {location.x - f.origin.x, location.y - f.origin.y};
    e.window = window;
  } else {
    e.locationInWindow = location;
  }
  return e;
}

Event Event::scroll(pf::CGPoint location, double deltaX, double deltaY, bool precise,
                    std::shared_ptr<Window> window) {
  Event e = mouse(EventType::scrollWheel, location, std::move(window), 0);
  e.scrollingDeltaX = deltaX;
  e.scrollingDeltaY = deltaY;
  e.hasPreciseScrollingDeltas = precise;
  return e;
}

Event Event::key(EventType type, std::uint16_t keyCode, std::string characters, std::uint64_t modifierFlags,
                 std::shared_ptr<Window> window) {
  Event e;
  e.type = type;
  e.keyCode = keyCode;
  // Copied before the next line moves the string away. Both fields get the same text, whatever the
  // modifiers.
  e.charactersIgnoringModifiers = characters;
  e.characters = std::move(characters);
  e.modifierFlags = modifierFlags;
  e.timestamp = CACurrentMediaTime();
  e.window = window;
  return e;
}

std::optional<MonitorToken> EventMonitor::addGlobalMonitorForEvents(EventMask mask, GlobalHandler handler) {
  auto& m = monitors();
  if (m.refuse || !handler) return std::nullopt;
  std::uint64_t id = m.next++;
  m.global.push_back({id, mask, std::move(handler), nullptr});
  return std::make_shared<EventMonitorToken>(id);
}

std::optional<MonitorToken> EventMonitor::addLocalMonitorForEvents(EventMask mask, LocalHandler handler) {
  auto& m = monitors();
  if (m.refuse || !handler) return std::nullopt;
  std::uint64_t id = m.next++;
  m.local.push_back({id, mask, nullptr, std::move(handler)});
  return std::make_shared<EventMonitorToken>(id);
}

// The token doesn't say which list it came from, so both are searched. An id no longer there
// removes nothing.
void EventMonitor::removeMonitor(const MonitorToken& token) {
  if (!token) return;
  auto& m = monitors();
  auto drop = [&](std::vector<Monitor>& list) {
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Monitor& x) { return x.id == token->id(); }),
        list.end());
  };
  drop(m.global);
  drop(m.local);
}

void EventMonitor::deliverGlobal(const Event& event) {
  // A handler may add or remove monitors; work on a copy and skip the removed ones.
  auto list = monitors().global;
  for (const auto& mon : list) {
    if (!(mon.mask & eventMask(event.type))) continue;
    // Looked up again for each monitor, since an earlier handler may have removed this one.
    // Monitors added meanwhile aren't in the copy and wait for the next event.
    auto& live = monitors().global;
    bool present = std::any_of(live.begin(), live.end(), [&](const Monitor& x) { return x.id == mon.id; });
    if (present) mon.global(event);
  }
}

std::optional<Event> EventMonitor::dispatch(const Event& event) {
  std::optional<Event> current = event;
  auto list = monitors().local;
  for (const auto& mon : list) {
    if (!current) break;
    // Tested against the event as it is now: if a handler changed its type, later monitors are
    // chosen by the new type.
    if (!(mon.mask & eventMask(current->type))) continue;
    auto& live = monitors().local;
    bool present = std::any_of(live.begin(), live.end(), [&](const Monitor& x) { return x.id == mon.id; });
    if (present) current = mon.local(*current);
  }
  // A handler that returns nothing ends the chain, and no window receives the event.
  if (!current) return std::nullopt;
  // The window comes from the event the handlers left, so a replacement can go to another window
  // or to none.
  if (auto w = current->window.lock()) w->sendEvent(*current);
  return current;
}

std::size_t EventMonitor::globalMonitorCount() { return monitors().global.size(); }
std::size_t EventMonitor::localMonitorCount() { return monitors().local.size(); }
// Blocks only new monitors; those already added still get events.
void EventMonitor::setRefuse(bool refuse) { monitors().refuse = refuse; }
// The id counter goes on, so an old token can't remove a monitor added later.
void EventMonitor::removeAll() {
  monitors().global.clear();
  monitors().local.clear();
}

}  // namespace platform::appkit
