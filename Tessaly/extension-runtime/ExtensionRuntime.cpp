// The runtime host and its message bridge: start and stop, calls into the page, the page's
// script messages, ports, requests and replies, and the end of the page's process.
#include "extension-runtime/ExtensionRuntime.h"

#include <algorithm>
#include <utility>

#include "core/UsageEvents.h"
#include "extension-runtime/ExtensionPages.h"
#include "extension-runtime/RuntimeSystem.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace pw = platform::webkit;

// The script-message handler "qiv": forwards to the runtime while it exists. The user-content
// controller holds this object; it holds the runtime only weakly.
class WeakHandler : public pw::WKScriptMessageHandler {
 public:
  WeakHandler() = delete;
  explicit WeakHandler(std::weak_ptr<ExtensionRuntime> target) : target(std::move(target)) {}
  void didReceiveScriptMessage(pw::WKUserContentController&, const pw::WKScriptMessage& message) override {
    // Only the runtime page's own document may talk to the bridge.
    if (!fromExtensionPage(message)) return;
    if (auto runtime = target.lock()) runtime->received(message.body);
  }
  std::weak_ptr<ExtensionRuntime> target;
};

ExtensionRuntime::ExtensionRuntime(bool debug, bool inspectable, LogCallback log)
    : log_(std::move(log)), debug_(debug), inspectable_(inspectable) {
  if (!log_) log_ = [](const std::string& line) { pf::systemLog(line); };
}

ExtensionRuntime::~ExtensionRuntime() { stop(); }

std::string ExtensionRuntime::nextId(const char* prefix) {
  ++counter_;
  return std::string(prefix) + pf::formatInt(counter_);
}

void ExtensionRuntime::start() {
  if (webView_) return;
  openPage(false);
}

void ExtensionRuntime::openPage(bool restart) {
  auto root = extensionRoot();
  auto runtimeFolder = pf::Bundle::main().url("runtime", "");
  if (!root || !runtimeFolder) {
    log_("[runtime] the extension's files aren't in the app");
    return;
  }
  auto boot = bootJSON(*root, restart);
  if (!boot) {
    log_("[runtime] couldn't read the extension's manifest");
    return;
  }

  auto configuration = std::make_shared<pw::WKWebViewConfiguration>();
  configuration->setURLSchemeHandler(std::make_shared<RuntimeFiles>(*runtimeFolder, *root), "qiv-ext");
  auto controller = std::make_shared<pw::WKUserContentController>();
  controller->addScriptMessageHandler(std::make_shared<WeakHandler>(weak_from_this()), "qiv");
  controller->addUserScript({*boot, pw::WKUserScriptInjectionTime::atDocumentStart, true});
  configuration->userContentController = controller;
  // The scripts read the local model server's and the status server's answers as an extension
  // with host permissions for them would, whatever cross-origin headers those servers send.
  configuration->corsDisablingPatterns = {"http://127.0.0.1/*"};
  const auto& process = pf::ProcessInfo::processInfo();
  if (process.isOperatingSystemAtLeast({14, 0, 0}))
    configuration->preferences.inactiveSchedulingPolicy = pw::WKInactiveSchedulingPolicy::none;

  auto view = pw::WKWebView::make({{0, 0}, {10, 10}}, configuration);
  if (!view) {
    // Only where no web view can exist at all (no display); a later start tries again.
    log_("[runtime] couldn't make a web view");
    return;
  }
  view->setNavigationDelegate(weak_from_this());
  if (process.isOperatingSystemAtLeast({13, 3, 0}) && (debug_ || inspectable_)) view->setInspectable(true);

  auto window = std::make_unique<pw::HostWindow>(pf::CGRect{{-10000, -10000}, {10, 10}});
  window->setContentView(view);
  window_ = std::move(window);
  webView_ = view;
  webView_->load(
      {std::string(BASE_URL) + RUNTIME_PAGE, pw::NSURLRequestCachePolicy::useProtocolCachePolicy, 60});
  log_("[runtime] starting");
}

void ExtensionRuntime::stop() {
  if (webView_) webView_->stopLoading();
  // The window lets go of its content view first, then the view itself goes.
  window_.reset();
  webView_.reset();
  ready_ = false;
  // Last: the load cut short above may have been reported as a failure to try again.
  if (pendingRestart_) pendingRestart_->cancel();
  pendingRestart_.reset();
  crashesInARow_ = failedLoadsInARow_ = 0;
}

std::shared_ptr<RuntimePort> ExtensionRuntime::connect(const std::string& name, const pf::Object& sender) {
  std::string id = nextId("port-");
  auto port = std::make_shared<RuntimePort>(id, name, weak_from_this());
  ports_[id] = port;
  if (!call("connect", {id, name, sender})) {
    // The owner sees a closed port, as after any other end of the channel, and connects again
    // when it next needs one.
    port->open = false;
    ports_.erase(id);
  }
  return port;
}

void ExtensionRuntime::send(const pf::Object& message, Reply reply) {
  std::string id = nextId("msg-");
  replies_[id] = std::move(reply);
  if (call("message", {id, message, pf::Object{}})) return;
  // Answered with no response, later, as a reply from the page would be.
  auto refused = replies_.extract(id);
  if (refused.mapped()) pf::mainAsync([reply = std::move(refused.mapped())] { reply(std::nullopt); });
}

bool ExtensionRuntime::call(const std::string& function, pf::Array arguments) {
  if (!ready_ || !webView_) {
    if (waiting_.size() >= MAX_WAITING) {
      // The first refusal says why; how many followed is told when the page is ready again.
      if (refused_++ == 0)
        log_("[runtime] " + pf::formatInt(static_cast<std::int64_t>(waiting_.size())) +
             " calls are waiting for the page; refusing " + function + " and more until it is ready");
      return false;
    }
    waiting_.push_back({function, std::move(arguments)});
    return true;
  }
  auto json = pf::serializeJSON(pf::Value(std::move(arguments)));
  if (!json || !pf::isStrictUTF8(*json)) {
    log_("[runtime] couldn't encode a call to " + function);
    return false;
  }
  std::weak_ptr<ExtensionRuntime> weak = weak_from_this();
  webView_->evaluateJavaScript(
      "__qivRuntime." + function + ".apply(__qivRuntime, " + *json + "); 0",
      [weak, function](std::optional<pf::Value>, std::optional<pf::Error> error) {
        if (!error) return;
        if (auto self = weak.lock())
          self->log_("[runtime] " + function + " failed: " + error->localizedDescription());
      });
  return true;
}

void ExtensionRuntime::received(const pf::Value& body) {
  const pf::Object* message = body.asObject();
  if (!message) return;
  auto kind = body.string("kind");
  if (!kind) return;
  const std::string& k = *kind;
  if (k == "ready") {
    onReadyMessage(*message);
  } else if (k == "port") {
    onPort(*message);
  } else if (k == "portClosed") {
    onPortClosed(*message);
  } else if (k == "telemetry") {
    recordRuntimeEvent(*message);
  } else if (k == "reply") {
    onReply(*message);
  } else if (k == "storageChanged") {
    onStorageChanged(*message);
  } else if (k == "storage") {
    onStorage(*message);
  } else if (k == "log") {
    // Page text reaches a log line only with its control characters escaped.
    std::string level = body.string("level").value_or("log");
    std::string text = body.string("text").value_or("");
    log_("[runtime] " + pf::escapeControl(level) + ": " + pf::escapeControl(text));
  } else if (k == "errorLog") {
    onErrorLog(*message);
  } else if (k == "native") {
    onNative(*message);
  } else if (k == "open") {
    onOpen(*message);
  } else if (k == "openSettings") {
    if (onOpenSettings) onOpenSettings();
  }
}

void ExtensionRuntime::onReadyMessage(const pf::Object& message) {
  ready_ = true;
  readySince_ = pf::clock().uptime();
  failedLoadsInARow_ = 0;
  pf::Value body(message);
  auto version = body.string("version");
  log_("[runtime] ready (extension " + pf::escapeControl(version.value_or("?")) + ")");
  auto& defaults = pf::UserDefaults::standard();
  if (version)
    defaults.set("runtimeVersion", *version);
  else
    defaults.removeObject("runtimeVersion");
  if (auto refused = std::exchange(refused_, 0); refused > 0)
    log_("[runtime] " + pf::formatInt(static_cast<std::int64_t>(refused)) +
         " calls were refused while the page wasn't ready");
  auto queued = std::exchange(waiting_, {});
  for (auto& entry : queued) call(entry.function, std::move(entry.arguments));
  if (onReady) onReady();
}

void ExtensionRuntime::onPort(const pf::Object& message) {
  pf::Value body(message);
  auto id = body.string("portId");
  const pf::Value* inner = body.find("message");
  if (!id || !inner || !inner->asObject()) return;
  if (auto it = ports_.find(*id); it != ports_.end()) {
    // Held across the callback, which may disconnect the port.
    auto port = it->second;
    if (port->open && port->onMessage) port->onMessage(*inner->asObject());
    return;
  }
  if (auto target = content(*id)) target->first->deliver("portMessage", {target->second, *inner});
}

void ExtensionRuntime::onPortClosed(const pf::Object& message) {
  auto id = pf::Value(message).string("portId");
  if (!id) return;
  if (auto it = ports_.find(*id); it != ports_.end()) {
    auto port = it->second;
    ports_.erase(it);
    port->open = false;
    if (port->onDisconnect) port->onDisconnect();
    return;
  }
  contentPorts_.erase(*id);
  if (auto target = content(*id)) target->first->deliver("portClosed", {target->second});
}

void ExtensionRuntime::onReply(const pf::Object& message) {
  pf::Value body(message);
  auto id = body.string("id");
  if (!id) return;
  const pf::Value* response = body.find("response");
  if (auto it = replies_.find(*id); it != replies_.end()) {
    Reply reply = std::move(it->second);
    replies_.erase(it);
    if (reply) reply(response ? std::optional<pf::Value>(*response) : std::nullopt);
    return;
  }
  if (auto target = content(*id))
    target->first->deliver("reply", {target->second, response ? *response : pf::Value()});
}

void ExtensionRuntime::onErrorLog(const pf::Object& message) {
  pf::Value body(message);
  auto line = body.string("line");
  if (!line) return;
  auto detail = body.string("detail");
  if (debug_ && detail && !detail->empty())
    log_(pf::escapeControl(*line) + " | " + pf::escapeControl(*detail));
  else
    log_(pf::escapeControl(*line));
}

void ExtensionRuntime::onNative(const pf::Object& message) {
  pf::Value body(message);
  auto id = body.string("id");
  if (!id) return;
  pf::Value response;
  const pf::Value* request = body.find("message");
  if (request && request->asObject()) {
    auto type = request->string("type");
    if (type == "take-app-events") {
      pf::Array events;
      for (auto& event : takeAppEvents()) events.emplace_back(std::move(event));
      response = pf::Object{{"events", std::move(events)}};
    } else if (type == "open-app") {
      // The application is already open: nothing to launch.
      response = pf::Object{{"opened", true}};
    }
  }
  call("reply", {*id, response});
}

void ExtensionRuntime::onOpen(const pf::Object& message) {
  auto url = pf::Value(message).string("url");
  // The scheme as written: "HTTPS:" or "http:" are not web pages by this rule. A page's text
  // reaches the system's handler only as a whole https URL that names a host.
  auto parsed = url ? platform::net::URL::parse(*url) : std::nullopt;
  if (url && url->compare(0, 6, "https:") == 0 && parsed && !parsed->host().empty()) {
    if (auto& open = runtimeSystem().openURL) open(*url);
    return;
  }
  log_("[runtime] not opening a link that isn't a web page");
}

pw::WKNavigationActionPolicy ExtensionRuntime::decidePolicyForNavigationAction(
    pw::WKWebView&, const pw::WKNavigationAction& action) {
  return extensionPagesOnly(action);
}

void ExtensionRuntime::didFailNavigation(pw::WKWebView& view, const pf::Error& error) {
  log_("[runtime] page failed: " + error.localizedDescription());
  if (webView_.get() == &view) loadFailed();
}

void ExtensionRuntime::didFailProvisionalNavigation(pw::WKWebView& view, const pf::Error& error) {
  log_("[runtime] page didn't load: " + error.localizedDescription());
  if (webView_.get() == &view) loadFailed();
}

double ExtensionRuntime::crashRestartDelay(int n) {
  if (n <= 1) return 0;
  return failedLoadDelay(n - 1);
}

double ExtensionRuntime::failedLoadDelay(int n) {
  double delay = 1;
  for (int i = 1; i < n && delay < RESTART_DELAY_CAP; ++i) delay *= 2;
  return std::min(delay, RESTART_DELAY_CAP);
}

void ExtensionRuntime::loadFailed() {
  // A page that is ready keeps running whatever became of some other navigation; one that is
  // already coming back needs nothing more.
  if (ready_ || pendingRestart_) return;
  scheduleRestart(failedLoadDelay(++failedLoadsInARow_));
}

void ExtensionRuntime::scheduleRestart(double delay) {
  if (pendingRestart_) pendingRestart_->cancel();
  std::weak_ptr<ExtensionRuntime> weak = weak_from_this();
  // Never from inside the view's own report: the old view is let go of on the way.
  pendingRestart_ = pf::mainAsyncAfter(delay, [weak] {
    if (auto self = weak.lock()) self->restartPage();
  });
}

void ExtensionRuntime::restartPage() {
  pendingRestart_.reset();
  if (ready_) return;
  window_.reset();
  webView_.reset();
  // When the page can't be made again (its files went away), the runtime is left as after a
  // failed start(), and a later start() tries again.
  openPage(true);
}

void ExtensionRuntime::webContentProcessDidTerminate(pw::WKWebView& view) {
  // A view we already let go of may still report its end; only the current page restarts.
  if (webView_.get() != &view) return;
  // A page that stayed up a good while starts the series of delays afresh.
  if (ready_ && pf::clock().uptime() - readySince_ >= STAYED_UP) crashesInARow_ = 0;
  reportError("app_runtime", "runtime_ended", "crashed", {{"ready", ready_}}, "", log_);
  log_("[runtime] the web view's process ended; restarting");
  ready_ = false;
  // Taken out before the callbacks run, so a port opened from one of them survives.
  auto closed = std::exchange(ports_, {});
  for (auto& [id, port] : closed) {
    port->open = false;
    if (port->onDisconnect) port->onDisconnect();
  }
  replies_.clear();
  auto pagePorts = std::exchange(contentPorts_, {});
  for (const auto& fullId : pagePorts)
    if (auto target = content(fullId)) target->first->deliver("portClosed", {target->second});
  // Not a reload of the same view: the page must boot from the storage as the scripts left it,
  // and a view keeps the boot script it was made with. Calls keep waiting meanwhile.
  scheduleRestart(crashRestartDelay(++crashesInARow_));
}

void RuntimePort::post(const pf::Object& message) {
  if (!open) return;
  if (auto rt = runtime.lock()) rt->call("portMessage", {id, message});
}

void RuntimePort::disconnect() {
  if (!open) return;
  open = false;
  if (auto rt = runtime.lock()) {
    // The table may hold the last reference to this port.
    std::string closedId = id;
    auto keep = rt->ports_.extract(closedId);
    rt->call("portClosed", {closedId});
  }
}

}  // namespace tessaly
