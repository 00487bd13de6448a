// The usage-statistics relay: the scripts ask for a report to be sent; it goes only to the
// configured telemetry endpoint's host, only for well-formed event names, only after the
// notice was shown and while statistics are on, with the application's own properties set.
#include <cctype>

#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimeSystem.h"
#include "extension-runtime/UsageRelay.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace pn = platform::net;

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The scheme as written, before the first ":".
std::string writtenScheme(const std::string& url) {
  auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

// A report goes only where the checks above said: a redirect is not followed (a 307 or 308
// would send the same report on to a host nobody checked), and its answer is ignored like any
// other.
class FollowNoRedirects : public pn::URLSessionDataDelegate {
 public:
  bool willPerformHTTPRedirection(pn::URLSession&, pn::URLSessionTask&, const pn::HTTPURLResponse&) override {
    return false;
  }
};

std::shared_ptr<pn::URLSession> relaySession() {
  // Never destroyed: a report may still be on its way while the process exits.
  static auto* session = new std::shared_ptr<pn::URLSession>(pn::URLSession::make(
      pn::URLSessionConfiguration::defaultConfiguration(), std::make_shared<FollowNoRedirects>()));
  return *session;
}

}  // namespace

bool wellFormedUsageEvent(const std::string& event) {
  if (event == "$exception") return true;
  if (event.empty() || event.size() > 64) return false;
  if (event[0] < 'a' || event[0] > 'z') return false;
  for (char c : event)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<pn::URLRequest> usageReportRequest(const pf::Object& message,
                                                 const UsageRelayContext& context) {
  pf::Value whole(message);
  // 1. Only the configured endpoint's host, over https. A loopback endpoint configured with
  // plain http (tests, demos) is reached the same way over http.
  auto endpoint = pn::URL::parse(context.endpoint);
  if (!endpoint || endpoint->host().empty()) return std::nullopt;
  std::string allowedScheme = "https";
  if (writtenScheme(context.endpoint) == "http" && endpoint->isLoopback()) allowedScheme = "http";
  auto urlText = whole.string("url");
  if (!urlText) return std::nullopt;
  auto url = pn::URL::parse(*urlText);
  if (!url || writtenScheme(*urlText) != allowedScheme || url->host().empty() ||
      url->host() != endpoint->host())
    return std::nullopt;

  // 2. A report with a well-formed event name.
  const pf::Value* bodyValue = whole.find("body");
  if (!bodyValue || !bodyValue->asObject()) return std::nullopt;
  auto event = bodyValue->string("event");
  if (!event || !wellFormedUsageEvent(*event)) return std::nullopt;

  // 3, 4. Nothing before the notice; nothing while off but the toggle itself.
  if (!context.noticeShown) return std::nullopt;
  if (!context.statsEnabled && *event != "usage_stats_toggled") return std::nullopt;

  // 5. Properties.
  pf::Object body = *bodyValue->asObject();
  pf::Object properties;
  if (auto it = body.find("properties"); it != body.end() && it->second.asObject())
    properties = *it->second.asObject();
  properties["app"] = "mac_app";
  properties.erase("browser_name");

  // 6. The application the user works in is named only with events that are not our own.
  pf::Value props(properties);
  if (*event == "error_occurred" && startsWith(props.string("area").value_or(""), "app_")) {
    if (auto host = props.string("hostname")) properties["hostname"] = lower(*host);
  } else if (startsWith(*event, "app_") || *event == "$exception" || *event == "model_health") {
    properties.erase("hostname");
  } else {
    const auto& front = context.frontmostBundleIdentifier;
    const auto& own = context.ownBundleIdentifier;
    if (front && !front->empty() && (!own || *front != *own))
      properties["hostname"] = lower(*front);
    else
      properties.erase("hostname");
  }

  // 7, 8.
  properties["os_version"] = context.osMajorVersion;
  body["properties"] = std::move(properties);

  // 9.
  auto json = pf::serializeJSON(pf::Value(std::move(body)));
  if (!json) return std::nullopt;
  pn::URLRequest request(*urlText, 60);
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.httpBody = std::move(*json);
  return request;
}

void ExtensionRuntime::recordRuntimeEvent(const pf::Object& message) {
  UsageRelayContext context;
  context.endpoint = settings::telemetryEndpoint();
  if (context.endpoint.empty()) return;
  context.noticeShown = pf::UserDefaults::standard().boolForKey("usageStatsNoticeShown");
  context.statsEnabled = UsageStats::enabled();
  if (auto& frontmost = runtimeSystem().frontmostBundleIdentifier)
    context.frontmostBundleIdentifier = frontmost();
  context.ownBundleIdentifier = pf::Bundle::main().bundleIdentifier();
  context.osMajorVersion = pf::ProcessInfo::processInfo().operatingSystemVersion().majorVersion;
  auto request = usageReportRequest(message, context);
  if (!request) return;
  // 10. Sent and forgotten: the answer, its status and any failure are ignored.
  relaySession()->dataTask(std::move(*request), [](auto, auto, auto) {})->resume();
}

}  // namespace tessaly
