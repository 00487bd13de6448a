/*
 * Makes blocking D-Bus calls to accessible applications and turns their failures into AXError
 * codes. A Call fixes one absolute deadline when it is built; method() and methods() spend what is
 * left of it first on getting the shared connection, then on waiting for replies. That connection
 * is opened on demand, at an address taken from the environment or asked of the session bus.
 * Failures that show a peer or object to be gone also clear what was remembered of it. The set of
 * gone names and the process id cache are shared by all threads, each under its own mutex, and the
 * two are never locked together.
 */
#include "platform/atspi/Bus.h"

#include "platform/atspi/KeptAnswers.h"
#include "platform/atspi/Nodes.h"
#include "platform/atspi/Objects.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace platform::atspi {

namespace {

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";

// Turns a deadline in microseconds into a timeout in milliseconds, where 0 means only "expired". A
// remainder below one millisecond is raised to 1 so that it is not mistaken for that: 400 µs left
// gives 1, 2,500,000 µs gives 2500.
int remainingMs(std::int64_t deadline) {
  auto left = deadline - g_get_monotonic_time();
  if (left <= 0) return 0;
  return static_cast<int>(std::max<std::int64_t>(1, left / 1000));
}

// Returns a reference the caller must release, or null when there is no session bus.
GDBusConnection* sessionBus(double timeoutSeconds) {
  (void)timeoutSeconds;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

// A null result stands for any failure, since the error's details are dropped here. Unlike the
// calls on the accessibility bus, these let the session bus start the service that owns the name.
Variant sessionCall(const char* interface, const char* method, GVariant* args, const char* replyType,
                    double timeoutSeconds) {
  GDBusConnection* session = sessionBus(timeoutSeconds);
  if (!session) {
    // A floating `args` would normally be consumed by the call; with no call made, it is sunk and
    // released here so that it does not leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, kBusName, kBusPath, interface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeoutSeconds * 1000), nullptr, &error);
  g_object_unref(session);
  if (error) g_error_free(error);
  return Variant(reply);
}

// Held while a connection is made, which may take up to its caller's time-out: others wait only
// as long as their own.
// Never destroyed: the events thread may still be asking the bus while the process exits.
std::timed_mutex& connectionMutex() {
  static auto* m = new std::timed_mutex;
  return *m;
}

}  // namespace

AXError errorFor(const GError* error, Asking asking) {
  if (!error) return ax::kAXErrorFailure;
  // Only this code depends on what was asked: an unknown property gives
  // kAXErrorAttributeUnsupported for Asking::attribute, but plain kAXErrorFailure for
  // Asking::other.
  AXError unsupported = asking == Asking::attribute       ? ax::kAXErrorAttributeUnsupported
                        : asking == Asking::parameterized ? ax::kAXErrorParameterizedAttributeUnsupported
                        : asking == Asking::action        ? ax::kAXErrorActionUnsupported
                                                          : ax::kAXErrorFailure;
  // GIO can report a timeout or a lost connection in its own domain as well as in the D-Bus one,
  // so both domains map these to kAXErrorCannotComplete.
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CANCELLED:
        return ax::kAXErrorCannotComplete;
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
        return ax::kAXErrorCannotComplete;
      default:
        return ax::kAXErrorFailure;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
      case G_DBUS_ERROR_DISCONNECTED:
        return ax::kAXErrorCannotComplete;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return ax::kAXErrorInvalidUIElement;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        return unsupported;
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_INVALID_SIGNATURE:
        return ax::kAXErrorIllegalArgument;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return ax::kAXErrorAPIDisabled;
      default:
        return ax::kAXErrorFailure;
    }
  }
  return ax::kAXErrorFailure;
}

namespace {

// One counter per thread, so it needs no lock. It is raised just before sending, so calls that
// fail on the way count too, while session bus calls do not.
thread_local std::uint64_t sentHere = 0;

// What a failed call tells of its peer: a connection that left, an object that is gone.
void heardFailure(const GError* error, const std::string& bus, const std::string& path) {
  // Other errors, timeouts among them, leave everything remembered in place, because a slow
  // application may still answer later. An unknown object costs only its own path, not the whole
  // connection.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    connectionGone(bus);
  else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    forgetObject(bus, path);
}

}  // namespace

std::uint64_t callsSentHere() { return sentHere; }

// Uses the monotonic clock, so a change of the system time cannot stretch or cut a request: 1.5 s
// becomes now plus 1,500,000 µs.
Call::Call(double timeoutSeconds, Asking asking)
    : deadline_(g_get_monotonic_time() + static_cast<std::int64_t>(timeoutSeconds * 1e6)), asking_(asking) {}

Variant Call::method(const std::string& bus, const std::string& path, const char* interface, const char* name,
                     GVariant* args, const char* replyType) {
  // Sunk before the first early return, so `args` is released on every path, including those where
  // nothing is sent.
  if (args) g_variant_ref_sink(args);
  Variant owned(args);
  if (failed()) return nullptr;
  int ms = remainingMs(deadline_);
  if (ms == 0) {
    fail(ax::kAXErrorCannotComplete);
    return nullptr;
  }
  GDBusConnection* bus_ = connection(ms / 1000.0);
  if (!bus_) {
    // No bus at all, or none in time.
    fail(remainingMs(deadline_) == 0 ? ax::kAXErrorCannotComplete : ax::kAXErrorAPIDisabled);
    return nullptr;
  }
  // Measured again because getting the connection may have used part of the time: with 300 ms at
  // the start and 120 ms spent there, the reply gets 180 ms.
  ms = remainingMs(deadline_);
  if (ms == 0) {
    fail(ax::kAXErrorCannotComplete);
    return nullptr;
  }
  ++sentHere;
  GError* error = nullptr;
  // Without auto-start, a name that nobody owns comes back as an error instead of launching a
  // service.
  GVariant* reply = g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), interface, name, owned.get(),
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &error);
  g_object_unref(bus_);
  if (error) {
    heardFailure(error, bus, path);
    fail(errorFor(error, asking_));
    g_error_free(error);
    return nullptr;
  }
  return Variant(reply);
}

namespace {

// Lives on the stack of methods() and is filled in by the callbacks. These run only while that
// same thread iterates its private context, so no lock is needed.
struct Replies {
  std::vector<Variant> replies;
  std::vector<GError*> errors;
  std::size_t pending = 0;
};

// Tells a callback which slot is its own, as replies may arrive in another order than the calls
// were sent. Allocated for each call and deleted in replied().
struct Reply {
  Replies* all;
  std::size_t index;
};

void replied(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reply*>(data);
  GError* error = nullptr;
  r->all->replies[r->index] =
      Variant(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  r->all->errors[r->index] = error;
  --r->all->pending;
  delete r;
}

}  // namespace

std::vector<Variant> Call::methods(std::vector<Asked> calls, std::vector<AXError>* errors) {
  // Set up front so that returning early for lack of time still leaves a code for each call.
  if (errors) errors->assign(calls.size(), ax::kAXErrorCannotComplete);
  std::vector<Variant> owned;
  for (auto& a : calls) {
    if (a.args) g_variant_ref_sink(a.args);
    owned.emplace_back(a.args);
  }
  // The callbacks keep a pointer to this local, so the function must not return while `pending` is
  // above 0.
  Replies all;
  all.replies.resize(calls.size());
  all.errors.resize(calls.size(), nullptr);
  // A request that has already failed gets 0 here, so no connection is taken and all replies stay
  // null.
  int ms = failed() ? 0 : remainingMs(deadline_);
  GDBusConnection* bus_ = ms > 0 ? connection(ms / 1000.0) : nullptr;
  ms = remainingMs(deadline_);
  if (!bus_ || ms == 0) {
    // As a single call would end: no bus at all, or no time left.
    if (errors && !bus_ && ms > 0) errors->assign(calls.size(), ax::kAXErrorAPIDisabled);
    if (bus_) g_object_unref(bus_);
    return std::move(all.replies);
  }
  // The replies come on a context of this call's own: nothing else of this thread runs while it
  // waits, as with a single blocking call.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The calls are sent back to back with the same timeout, and their waits overlap: ten calls with
  // 400 ms left take about 400 ms at worst, not 4 s.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& a = calls[i];
    ++sentHere;
    ++all.pending;
    g_dbus_connection_call(bus_, a.bus.c_str(), a.path.c_str(), a.interface, a.name, owned[i].get(),
                           a.replyType ? G_VARIANT_TYPE(a.replyType) : nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, replied, new Reply{&all, i});
  }
  // Each call captured this context when it started, so its callback still arrives there after the
  // pop.
  g_main_context_pop_thread_default(context);
  // Every call ends by its reply or its time-out, so this wait ends too.
  while (all.pending > 0) g_main_context_iteration(context, TRUE);
  g_main_context_unref(context);
  g_object_unref(bus_);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (errors) (*errors)[i] = all.errors[i] ? errorFor(all.errors[i], asking_) : ax::kAXErrorSuccess;
    if (!all.errors[i]) continue;
    heardFailure(all.errors[i], calls[i].bus, calls[i].path);
    g_error_free(all.errors[i]);
  }
  return std::move(all.replies);
}

namespace {

// Never destroyed: the events thread may still be asking the bus while the process exits.
std::mutex& goneMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::set<std::string>& goneNames() {
  static auto* s = new std::set<std::string>;
  return *s;
}

// The process behind each connection asked about (unique names are never used again).
std::mutex& pidMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, std::int32_t>& pids() {
  static auto* known = new std::map<std::string, std::int32_t>;
  return *known;
}

}  // namespace

// Names of connections that left, kept for requests still on their way; a program started
// again and again leaves one each, so the oldest memory is let go past a bound.
constexpr std::size_t kGoneBound = 4096;

void markGone(const std::string& bus) {
  {
    std::lock_guard lock(goneMutex());
    // The whole set is emptied once it holds 4096 names, then the new one goes in. From then on
    // isGone() answers false for the names dropped.
    if (goneNames().size() >= kGoneBound) goneNames().clear();
    goneNames().insert(bus);
  }
  std::lock_guard lock(pidMutex());
  pids().erase(bus);
}

void connectionGone(const std::string& bus) {
  // Marked first, because processOf() checks isGone() before it caches an answer that was still
  // under way.
  markGone(bus);
  forgetConnection(bus);
  forgetRemembered(bus);
  forgetKept(bus);
}

bool isGone(const std::string& bus) {
  std::lock_guard lock(goneMutex());
  return goneNames().count(bus) > 0;
}

Variant Call::property(const std::string& bus, const std::string& path, const char* interface,
                       const char* name) {
  auto reply = method(bus, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  // Unpacking "v" yields a new reference, so the value outlives the reply that carried it.
  g_variant_get(reply.get(), "(v)", &inner);
  return Variant(inner);
}

namespace {

// A new connection to the accessibility bus; null when there is none (in time).
GDBusConnection* openConnection(double timeoutSeconds) {
  std::string address;
  // An address in the environment spares the session bus call; an empty one counts as unset.
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
    address = given;
  } else {
    auto reply = sessionCall("org.a11y.Bus", "GetAddress", nullptr, "(s)", timeoutSeconds);
    if (!reply) return nullptr;
    const char* found = nullptr;
    // "&s" only borrows the text from the reply, so it is copied into `address` before the reply
    // is released.
    g_variant_get(reply.get(), "(&s)", &found);
    address = found ? found : "";
  }
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  // A closed connection is replaced on next use, never ends this process.
  g_dbus_connection_set_exit_on_close(made, FALSE);
  return made;
}

}  // namespace

GDBusConnection* connection(double timeoutSeconds) {
  std::unique_lock lock(connectionMutex(), std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(std::max(timeoutSeconds, 0.001)))) return nullptr;
  // The static keeps one reference and each caller gets another, so replacing a closed connection
  // never frees it under a thread still using it. After a failed attempt it stays null and the
  // next caller tries again.
  static GDBusConnection* current = nullptr;
  if (current && !g_dbus_connection_is_closed(current)) return G_DBUS_CONNECTION(g_object_ref(current));
  if (current) g_object_unref(current);
  current = openConnection(timeoutSeconds);
  if (!current) return nullptr;
  return G_DBUS_CONNECTION(g_object_ref(current));
}

GDBusConnection* listeningConnection(double timeoutSeconds) { return openConnection(timeoutSeconds); }

std::optional<bool> accessibilityEnabled(double timeoutSeconds) {
  auto reply = sessionCall("org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", timeoutSeconds);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  // Reading a boolean from a value of another type is an error in GLib, so such an answer counts
  // as no answer.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

bool enableAccessibility(double timeoutSeconds) {
  // Only IsEnabled: ScreenReaderEnabled would start a screen reader on some desktops.
  auto reply =
      sessionCall("org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                  nullptr, timeoutSeconds);
  // Set replies with an empty tuple, which is still a non-null variant, so null means the call
  // failed.
  return reply != nullptr;
}

std::optional<std::int32_t> processOf(const std::string& bus, double timeoutSeconds) {
  {
    std::lock_guard lock(pidMutex());
    if (auto it = pids().find(bus); it != pids().end()) return it->second;
  }
  // The bus itself answers this, not the application, so a hung application does not delay it. A
  // failure is not cached, and the next request asks again.
  Call call(timeoutSeconds, Asking::other);
  auto reply = call.method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  // A connection that left meanwhile is not remembered again.
  if (isGone(bus)) return std::nullopt;
  std::lock_guard lock(pidMutex());
  pids()[bus] = static_cast<std::int32_t>(pid);
  return static_cast<std::int32_t>(pid);
}

}  // namespace platform::atspi
