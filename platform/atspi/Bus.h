#pragma once
// The accessibility bus: its connection, found through the session bus as the toolkits find it,
// and method calls bounded by a deadline. GDBus connections are safe to use from any thread, so
// calls need no lock of ours and one hung application holds up only the thread that asked it.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax/AXError.h"

namespace platform::atspi {

using ax::AXError;

// What a failed call was about, which decides the "unsupported" code it maps to.
enum class Asking { attribute, parameterized, action, other };

// The error code of a failed call. A call that ran out of time and a peer that stopped answering
// cannot complete; an object or application that is gone is an invalid element; a method or
// interface the object lacks is unsupported for what was asked; a refused argument is illegal.
AXError errorFor(const GError* error, Asking asking);

// An owned GVariant reference (null when the call failed).
struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// One request's calls share one deadline; the first failure sticks, later calls are not made.
class Call {
 public:
  Call(double timeoutSeconds, Asking asking);
  // `args` is consumed (floating references are sunk); `replyType` like "(s)".
  Variant method(const std::string& bus, const std::string& path, const char* interface, const char* name,
                 GVariant* args, const char* replyType);
  // One of several calls sent together (`methods`); `args` is consumed like method's.
  struct Asked {
    std::string bus, path;
    const char* interface;
    const char* name;
    GVariant* args;
    const char* replyType;
  };
  // Sends every call before waiting for any answer, so an application answers them one after
  // another with nobody waiting in between, then waits for them all within the request's
  // deadline. The replies in order, null where a call failed; a failed call does not fail the
  // request (the caller asks again the usual way where it matters).
  // `errors`, when given, receives each call's error code (success where it replied).
  std::vector<Variant> methods(std::vector<Asked> calls, std::vector<AXError>* errors = nullptr);
  // A property's value (the variant inside the reply).
  Variant property(const std::string& bus, const std::string& path, const char* interface, const char* name);
  bool failed() const { return error_ != ax::kAXErrorSuccess; }
  AXError error() const { return error_; }
  void fail(AXError error) {
    if (!failed()) error_ = error;
  }
  // Forgets a failure, for a call whose failure only means "try another way".
  void forgive() { error_ = ax::kAXErrorSuccess; }
  Asking asking() const { return asking_; }

 private:
  std::int64_t deadline_;  // monotonic microseconds
  Asking asking_;
  AXError error_ = ax::kAXErrorSuccess;
};

// The method calls this thread has sent on the accessibility bus: what a request costs.
std::uint64_t callsSentHere();

// The connection to the accessibility bus, made on first use and made again once it has closed.
// Null when there is no bus (no session bus, or nothing answers for the accessibility bus).
GDBusConnection* connection(double timeoutSeconds);
// A connection of the caller's own, for listening to events: the signals an application sends by
// the thousand then never stand in the shared connection's queue ahead of the replies that
// callers on the main thread wait for.
GDBusConnection* listeningConnection(double timeoutSeconds);

// The session bus's org.a11y.Status property IsEnabled: absent when the bus does not answer.
std::optional<bool> accessibilityEnabled(double timeoutSeconds);
// Sets IsEnabled; true when the bus took it.
bool enableAccessibility(double timeoutSeconds);

// Connections that the bus said have no owner any more (unique names are never used again).
void markGone(const std::string& bus);
bool isGone(const std::string& bus);
// A connection left the bus: it is marked gone, and whatever was remembered of it forgotten.
void connectionGone(const std::string& bus);

// The process id behind a connection of the accessibility bus (cached; the names are unique).
std::optional<std::int32_t> processOf(const std::string& bus, double timeoutSeconds);

}  // namespace platform::atspi
