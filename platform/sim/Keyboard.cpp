/*
 * Turns key events and menu presses sent to a simulated application into edits of the text its
 * focused element shows, and keeps a record of keys and pastes. Both routes meet in take, which
 * acts at once or, when the application has a delay, queues the action with a due time. Queued
 * actions wait for a deliverDueInput call at or after that time, so focus, selection and
 * pasteboard are read at delivery, not at the key press. Key, paste and queue state is kept per
 * process id, event access and held modifiers per desktop.
 */
#include "platform/sim/Keyboard.h"

#include <map>
#include <mutex>

#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/TextLayout.h"
#include "platform/sim/TextStore.h"

namespace platform::sim {

namespace {

constexpr std::uint16_t kKeyV = 9;
constexpr std::uint16_t kKeyDelete = 51;
// Tested as a single bit, so Command together with other modifiers still counts as Command.
constexpr std::uint64_t kCommand = 0x100000;

enum class Action { paste, remove, removeToLineStart };

struct Pending {
  // Clock time from which the action may run, fixed when queued; a later change of the delay does
  // not move it.
  double due;
  Action action;
};

// Per application (process ids are unique across desktops).
struct AppInput {
  InputHandling handling;
  std::vector<KeyEvent> keys;
  std::vector<Paste> pastes;
  std::vector<Pending> pending;
};

// Per desktop; the weak pointer tells a desktop made later at the same address apart.
struct DesktopInput {
  std::weak_ptr<Desktop> desktop;
  bool access = true;
  std::uint64_t held = 0;
};

std::map<std::int32_t, AppInput>& apps() {
  static std::map<std::int32_t, AppInput> m;
  return m;
}

DesktopInput& desktopInput() {
  static std::map<const Desktop*, DesktopInput> m;
  auto current = currentDesktop();
  auto& entry = m[current.get()];
  // On a mismatch the entry starts afresh, with access allowed and no modifiers held.
  if (entry.desktop.lock() != current) entry = DesktopInput{current};
  return entry;
}

bool isBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

void perform(const std::shared_ptr<Application>& app, AppInput& input, Action action) {
  auto focused = app->focused();
  if (!focused) return;
  auto view = focused->textView();
  if (!view || !view->store || !view->editable) return;
  auto& store = *view->store;
  auto text = store.text();
  auto selection = store.selection();
  if (action == Action::paste) {
    auto board = appkit::Pasteboard::general();
    auto plain = board->stringForType(appkit::NSPasteboardTypeString);
    // Without plain text on the pasteboard nothing is recorded and the selection stays.
    if (!plain) return;
    input.pastes.push_back({*plain, board->dataForType(appkit::NSPasteboardTypeHTML)});
    store.replace(selection, *plain);
    return;
  }
  // Either delete action removes just the selection when there is one.
  if (selection.length > 0) {
    store.replace(selection, u"");
    return;
  }
  CFIndex at = selection.location;
  if (at <= 0) return;
  CFIndex from = at - 1;
  if (action == Action::removeToLineStart) {
    while (from > 0 && !isBreak(text[static_cast<std::size_t>(from - 1)])) --from;
  } else if (from > 0 && foundation::isLowSurrogate(text[static_cast<std::size_t>(from)]) &&
             foundation::isHighSurrogate(text[static_cast<std::size_t>(from - 1)])) {
    // Takes both halves of a surrogate pair: with the caret at 2 after a pair at 0 and 1, from
    // goes from 1 to 0 and two units are removed.
    --from;
  }
  store.replace({from, at - from}, u"");
}

// Runs the action now or queues it for when the application gets to it.
void take(std::int32_t pid, Action action) {
  // Takes no lock itself; postKeyEvent calls it with simMutex held. Callers get no result, so an
  // action that changes nothing looks the same to them.
  auto app = currentDesktop()->application(pid);
  if (!app || app->terminated()) return;
  auto& input = apps()[pid];
  if (input.handling.delay > 0) {
    input.pending.push_back({foundation::clock().now() + input.handling.delay, action});
    return;
  }
  perform(app, input, action);
}

}  // namespace

void setInputHandling(const std::shared_ptr<Application>& app, InputHandling handling) {
  if (!app) return;
  std::lock_guard lock(simMutex());
  apps()[app->pid()].handling = handling;
}

std::vector<KeyEvent> receivedKeys(const std::shared_ptr<Application>& app) {
  if (!app) return {};
  std::lock_guard lock(simMutex());
  return apps()[app->pid()].keys;
}

std::vector<Paste> pastes(const std::shared_ptr<Application>& app) {
  if (!app) return {};
  std::lock_guard lock(simMutex());
  return apps()[app->pid()].pastes;
}

std::shared_ptr<Element> addEditMenu(const std::shared_ptr<Application>& app, bool pasteEnabled) {
  if (!app) return nullptr;
  auto root = app->root();
  auto bar = root->makeChild("AXMenuBar");
  root->set("AXMenuBar", Value(bar->handle()));
  auto appItem = bar->makeChild("AXMenuBarItem");
  appItem->set("AXTitle", Value(foundation::toUTF16(app->name())));
  appItem->makeChild("AXMenu");
  auto editItem = bar->makeChild("AXMenuBarItem");
  editItem->set("AXTitle", Value(u"Edit"));
  auto menu = editItem->makeChild("AXMenu");
  auto item = [&](const char16_t* title, const char16_t* key, std::int64_t modifiers) {
    auto e = menu->makeChild("AXMenuItem");
    e->set("AXTitle", Value(title));
    e->set("AXMenuItemCmdChar", Value(key));
    e->set("AXMenuItemCmdModifiers", Value(modifiers));
    e->set("AXEnabled", Value(true));
    return e;
  };
  item(u"Copy", u"C", 0)->addAction("AXPress");
  std::int32_t pid = app->pid();
  // Option (2) and Shift (1) with Command: not the plain paste.
  auto matchStyle = item(u"Paste and Match Style", u"V", 3);
  // Does the same paste as the plain item, but without consulting AXEnabled.
  matchStyle->addAction("AXPress", [pid] {
    take(pid, Action::paste);
    return ax::kAXErrorSuccess;
  });
  auto paste = item(u"Paste", u"V", 0);
  paste->set("AXEnabled", Value(pasteEnabled));
  // The item owns this handler, so a shared pointer to itself would keep it alive for ever.
  // AXEnabled is read at each press, so changing it on the returned item takes effect later.
  paste->addAction("AXPress", [pid, paste = std::weak_ptr<Element>(paste)] {
    auto e = paste.lock();
    auto enabled = e ? e->get("AXEnabled") : std::nullopt;
    if (enabled && enabled->boolean() == false) return ax::kAXErrorCannotComplete;
    take(pid, Action::paste);
    return ax::kAXErrorSuccess;
  });
  return paste;
}

void setEventAccess(bool allowed) {
  std::lock_guard lock(simMutex());
  desktopInput().access = allowed;
}

bool eventAccess() {
  std::lock_guard lock(simMutex());
  return desktopInput().access;
}

void setHeldModifiers(std::uint64_t flags) {
  std::lock_guard lock(simMutex());
  desktopInput().held = flags;
}

std::uint64_t heldModifiers() {
  std::lock_guard lock(simMutex());
  return desktopInput().held;
}

void postKeyEvent(std::int32_t pid, KeyEvent event) {
  std::lock_guard lock(simMutex());
  auto app = currentDesktop()->application(pid);
  if (!app) return;
  auto& input = apps()[pid];
  // Recorded before the checks below, so key-ups and keys the application does not take are listed
  // too.
  input.keys.push_back(event);
  if (!input.handling.takesKeys || !event.keyDown) return;
  if (event.key == kKeyV && (event.flags & kCommand)) {
    take(pid, Action::paste);
  } else if (event.key == kKeyDelete) {
    take(pid, (event.flags & kCommand) ? Action::removeToLineStart : Action::remove);
  }
}

void deliverDueInput(std::int32_t pid) {
  std::lock_guard lock(simMutex());
  auto found = apps().find(pid);
  if (found == apps().end() || found->second.pending.empty()) return;
  auto app = currentDesktop()->application(pid);
  if (!app) return;
  auto& input = found->second;
  double now = foundation::clock().now();
  // Runs strictly in queue order: an action due at 5 holds back one queued after it but due at 2.
  while (!input.pending.empty() && input.pending.front().due <= now) {
    auto action = input.pending.front().action;
    // Taken off the queue before it runs, so each entry is performed once.
    input.pending.erase(input.pending.begin());
    perform(app, input, action);
  }
}

}  // namespace platform::sim
