#include "platform/atspi/Events.h"

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/atspi/Bus.h"
#include "platform/atspi/KeptAnswers.h"
#include "platform/atspi/Nodes.h"
#include "platform/atspi/Objects.h"
#include "platform/atspi/TextQueries.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"

namespace platform::atspi {

namespace {

constexpr const char* kWanted[] = {"object:text-changed",
                                   "object:text-caret-moved",
                                   "object:text-selection-changed",
                                   "object:state-changed:focused",
                                   "object:bounds-changed",
                                   "window:activate",
                                   "window:deactivate",
                                   "window:create",
                                   "focus:"};

// The signals `onSignal` reads, as the bus is asked to route them: interface, member, object
// path and first argument (the event's detail), null where any will do.
struct Heard {
  const char* interface;
  const char* member;
  const char* path;
  const char* detail;
};
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr const char* kWindowEvents = "org.a11y.atspi.Event.Window";
constexpr Heard kHeard[] = {{kObjectEvents, "TextChanged", nullptr, nullptr},
                            {kObjectEvents, "TextCaretMoved", nullptr, nullptr},
                            {kObjectEvents, "TextSelectionChanged", nullptr, nullptr},
                            {kObjectEvents, "BoundsChanged", nullptr, nullptr},
                            {kObjectEvents, "StateChanged", nullptr, "focused"},
                            {kObjectEvents, "StateChanged", nullptr, "defunct"},
                            {kObjectEvents, "ChildrenChanged", kRootPath, "add"},
                            {kWindowEvents, "Activate", nullptr, nullptr},
                            {kWindowEvents, "Deactivate", nullptr, nullptr},
                            {kWindowEvents, "Create", nullptr, nullptr},
                            {"org.a11y.atspi.Event.Focus", "Focus", nullptr, nullptr}};

// Never destroyed: the events thread runs until the process is gone and may deliver while
// the main thread runs the exit handlers.
std::mutex& listenerMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::function<void(std::int32_t)>& listener() {
  static auto* l = new std::function<void(std::int32_t)>;
  return *l;
}

void deliver(const std::string& bus, const std::string& path, std::initializer_list<const char*> names,
             bool focus, bool activated) {
  auto node = nodeFromBus(bus, path, 2.0);
  if (!node) return;
  if (focus) rememberFocus(*node);
  // Handles only for applications someone observes: every other application's events would
  // leave one behind for each object that ever changed.
  if (ax::detail::isObserved(node->pid)) {
    auto handle = handleFor(*node);
    for (auto* name : names) ax::detail::postNotification(node->pid, handle, name);
  }
  if (activated) {
    std::function<void(std::int32_t)> l;
    {
      std::lock_guard lock(listenerMutex());
      l = listener();
    }
    if (l) foundation::mainAsync([l, pid = node->pid] { l(pid); });
  }
}

// The registry's announcement that an application joined the bus (a child added to the
// desktop's root, naming another connection's root). Observers made before it could be reached
// hear now that its windows are there.
void joined(const char* sender, GVariant* parameters) {
  Variant any(g_variant_get_child_value(parameters, 3));
  Variant child(g_variant_get_variant(any.get()));
  if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE("(so)"))) return;
  const char* bus = nullptr;
  const char* path = nullptr;
  g_variant_get(child.get(), "(&s&o)", &bus, &path);
  if (!bus || std::string(bus) == sender || std::string(path) != kRootPath) return;
  auto pid = processOf(bus, 2.0);
  if (!pid || !ax::detail::isObserved(*pid)) return;
  auto app = handleFor(Node{bus, kRootPath, *pid});
  ax::detail::postNotification(*pid, app, "AXWindowCreated");
}

// The width a bounds-changed event tells, in its "any data" box.
std::optional<std::int32_t> widthIn(GVariant* parameters) {
  Variant any(g_variant_get_child_value(parameters, 3));
  Variant box(g_variant_get_variant(any.get()));
  if (!g_variant_is_of_type(box.get(), G_VARIANT_TYPE("(iiii)"))) return std::nullopt;
  gint32 x = 0, y = 0, width = 0, height = 0;
  g_variant_get(box.get(), "(iiii)", &x, &y, &width, &height);
  return width;
}

void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
              const gchar* member, GVariant* parameters, gpointer) {
  if (!sender || !path || !member || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
  std::string iface = interface ? interface : "";
  std::string m = member;
  const char* detail = nullptr;
  gint32 detail1 = 0;
  g_variant_get_child(parameters, 0, "&s", &detail);
  g_variant_get_child(parameters, 1, "i", &detail1);
  std::string d = detail ? detail : "";
  // Whatever an application tells of itself may have moved or changed what was kept of it.
  heardChange(sender, m, d);
  if (iface == "org.a11y.atspi.Event.Object") {
    heardFrom(sender);
    if (m == "TextChanged") textChanged(sender, path);
    if (m == "BoundsChanged") boundsChanged(sender, path, widthIn(parameters));
    if (m == "TextChanged") return deliver(sender, path, {"AXValueChanged"}, false, false);
    if (m == "TextCaretMoved" || m == "TextSelectionChanged")
      return deliver(sender, path, {"AXSelectedTextChanged"}, false, false);
    if (m == "StateChanged" && d == "focused" && detail1 == 1)
      return deliver(sender, path, {"AXFocusedUIElementChanged"}, true, false);
    if (m == "StateChanged" && d == "defunct" && detail1 == 1) {
      forgetRemembered(sender, path);
      return forgetObject(sender, path);
    }
    if (m == "BoundsChanged") return deliver(sender, path, {"AXMoved", "AXResized"}, false, false);
    if (m == "ChildrenChanged" && d == "add" && std::string(path) == kRootPath)
      return joined(sender, parameters);
  } else if (iface == "org.a11y.atspi.Event.Window") {
    if (m == "Activate") return deliver(sender, path, {"AXFocusedWindowChanged"}, false, true);
    if (m == "Deactivate") return deliver(sender, path, {"AXFocusedWindowChanged"}, false, false);
    if (m == "Create") return deliver(sender, path, {"AXWindowCreated"}, false, false);
  } else if (iface == "org.a11y.atspi.Event.Focus") {
    if (m == "Focus") return deliver(sender, path, {"AXFocusedUIElementChanged"}, true, false);
  }
}

struct Listening {
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  // The registry's unique name when it last took the wanted events. The registry keeps them
  // only while it runs, and it may start after this process (it is started on demand) or be
  // started again, so they are given again whenever its owner is another one.
  std::string registeredWith;
  gulong closedHandler = 0;
  GSource* retry = nullptr;  // only while there is no bus to listen on
};

// Who owns the registry's name now; empty when nobody does (not started yet, or gone).
std::string registryOwner() {
  Call call(5.0, Asking::other);
  auto reply = call.method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", kRegistryName), "(s)");
  if (!reply) return {};
  const char* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner ? owner : "";
}

void keepUp(Listening& l);

gboolean retryNow(gpointer data) {
  auto& l = *static_cast<Listening*>(data);
  g_source_unref(l.retry);
  l.retry = nullptr;
  keepUp(l);
  return G_SOURCE_REMOVE;
}

// The registry came, went or was started again: it is told the wanted events when it is a new
// one. A connection that has no owner any more left the bus, with its application.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  if (std::string(name) == kRegistryName) return keepUp(*static_cast<Listening*>(data));
  if (name[0] == ':' && !*after) connectionGone(name);
}

// The bus went away: looked for again on the listening thread (the signal may come on another).
void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* l = static_cast<Listening*>(data);
  g_main_context_invoke(
      l->context,
      [](gpointer d) -> gboolean {
        keepUp(*static_cast<Listening*>(d));
        return G_SOURCE_REMOVE;
      },
      l);
}

// Subscribes on a fresh connection and tells the registry which events are wanted (again, when
// the registry is another process than the one told last); true when it is listening.
bool setUp(Listening& l) {
  if (!l.connection || g_dbus_connection_is_closed(l.connection)) {
    if (l.connection) {
      if (l.closedHandler) g_signal_handler_disconnect(l.connection, l.closedHandler);
      l.closedHandler = 0;
      g_object_unref(l.connection);
    }
    l.connection = listeningConnection(5.0);
    l.registeredWith.clear();
    if (!l.connection) return false;
    // Only the events read here are routed to this process at all: applications tell of
    // property and state changes by the thousand (names, "showing" as a list scrolls), and each
    // one the bus sends costs this process its reading and dispatching.
    for (auto& heard : kHeard)
      g_dbus_connection_signal_subscribe(l.connection, nullptr, heard.interface, heard.member, heard.path,
                                         heard.detail, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, nullptr, nullptr);
    // The bus says when the registry starts (the first application on the bus starts it) or
    // starts again, so nothing needs to ask it now and then; and when an application leaves.
    g_dbus_connection_signal_subscribe(l.connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &onOwnerChanged, &l, nullptr);
    l.closedHandler = g_signal_connect(l.connection, "closed", G_CALLBACK(onClosed), &l);
  }
  std::string owner = registryOwner();
  // Not started yet, or gone: told again when it (re)starts.
  if (owner.empty()) return false;
  if (owner == l.registeredWith) return true;
  l.registeredWith = owner;
  forgetTexts();
  forgetKept();
  for (auto* event : kWanted) {
    Call call(5.0, Asking::other);
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("as"));
    auto reply = call.method(kRegistryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                             "RegisterEvent", g_variant_new("(sass)", event, &none, ""), nullptr);
    if (!reply) {
      Call older(5.0, Asking::other);
      older.method(kRegistryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                   g_variant_new("(s)", event), nullptr);
    }
  }
  return true;
}

// Listens when it can; only while no bus can be reached is it tried again, every 2 s.
void keepUp(Listening& l) {
  setUp(l);
  if (l.connection || l.retry) return;
  l.retry = g_timeout_source_new(2000);
  g_source_set_callback(l.retry, &retryNow, &l, nullptr);
  g_source_attach(l.retry, l.context);
}

}  // namespace

bool isObservable(std::string_view n) {
  return n == "AXValueChanged" || n == "AXSelectedTextChanged" || n == "AXFocusedUIElementChanged" ||
         n == "AXFocusedWindowChanged" || n == "AXWindowCreated" || n == "AXMoved" || n == "AXResized";
}

void startEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      Listening l;
      l.context = g_main_context_new();
      g_main_context_push_thread_default(l.context);
      // A bus that comes late or goes away is picked up again, and so is a registry that
      // starts late or again.
      keepUp(l);
      GMainLoop* loop = g_main_loop_new(l.context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  });
}

void setActivationListener(std::function<void(std::int32_t pid)> l) {
  {
    std::lock_guard lock(listenerMutex());
    listener() = std::move(l);
  }
  startEvents();
}

}  // namespace platform::atspi
