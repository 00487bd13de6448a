/*
 * Shows the bundled page in a web view and keeps it told about the browser extension.
 * AppWindow::load builds the window, sets the controller's web view and then calls viewDidLoad,
 * which remembers the page's path and loads it. When a navigation finishes, the controller works
 * out the state and calls a JavaScript function in the page with it. In the other direction the
 * page posts a text message, which opens the extension's settings or a guide page. Navigations and
 * messages are both checked against the remembered path.
 */
#include "core/AppWindow.h"

#include "core/UsageEvents.h"
#include "every-app/EveryAppEngine.h"
#include "platform/appkit/WebContentView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URLComponents.h"
#include "platform/services/SafariServices.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace webkit = platform::webkit;
namespace appkit = platform::appkit;
using platform::services::SFSafariApplication;
using platform::services::SFSafariExtensionManager;
using platform::services::SFSafariExtensionState;

namespace {
// A file URL for a path, each component escaped.
std::string fileURL(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const auto& part : path.lexically_normal()) {
    if (part == "/") continue;
    out += "/" + pf::percentEncode(part.string());
  }
  return out;
}

// Whether a URL names this file; a query or fragment may follow.
bool namesFile(const std::string& url, const std::filesystem::path& file) {
  constexpr std::string_view prefix = "file://";
  if (file.empty() || webkit::schemeOf(url) != "file" || url.size() <= prefix.size() ||
      url[prefix.size()] != '/')
    return false;
  std::string_view path(url);
  path.remove_prefix(prefix.size());
  // Cut before decoding, so an escaped question mark or hash in a file name stays part of the
  // path.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = pf::percentDecode(path);
  // The comparison is by text only: "." and ".." are folded, but symbolic links are not followed.
  // A path that can't be decoded names no file.
  return decoded && std::filesystem::path(*decoded).lexically_normal() == file.lexically_normal();
}

}  // namespace

// The web view holds its navigation delegate weakly and its content controller holds message
// handlers strongly; this small object sits in both places and holds the controller weakly.
class ViewController::Forwarder : public webkit::WKNavigationDelegate, public webkit::WKScriptMessageHandler {
 public:
  // Empty until viewDidLoad sets it. Until then, and after the controller is gone, the callbacks
  // do nothing and navigations are cancelled.
  std::weak_ptr<ViewController> controller;
  void didFinishNavigation(webkit::WKWebView& view) override {
    if (auto c = controller.lock()) c->didFinishNavigation(view);
  }
  void didReceiveScriptMessage(webkit::WKUserContentController&,
                               const webkit::WKScriptMessage& message) override {
    if (auto c = controller.lock()) c->didReceiveScriptMessage(message);
  }
  webkit::WKNavigationActionPolicy decidePolicyForNavigationAction(
      webkit::WKWebView&, const webkit::WKNavigationAction& action) override {
    auto c = controller.lock();
    return c ? c->decidePolicyForNavigationAction(action) : webkit::WKNavigationActionPolicy::cancel;
  }
  void webContentProcessDidTerminate(webkit::WKWebView& view) override {
    if (auto c = controller.lock()) c->webContentProcessDidTerminate(view);
  }
};

ViewController::ViewController() : forwarder_(std::make_shared<Forwarder>()) {}

std::shared_ptr<webkit::WKScriptMessageHandler> ViewController::messageHandler() const { return forwarder_; }

void ViewController::viewDidLoad() {
  // This can't move to the constructor: weak_from_this gives an empty pointer until a shared_ptr
  // owns the controller.
  forwarder_->controller = weak_from_this();
  if (!webView) return;
  webView->setNavigationDelegate(forwarder_);
  if (auto& content = webView->sharedConfiguration()->userContentController)
    content->addScriptMessageHandler(forwarder_, handlerName);
  auto page = pf::Bundle::main().url("Main", "html");
  // Without the page, page_ stays empty, and namesFile refuses every URL for an empty path.
  if (!page) return;
  // Set before the load starts, since the page's own first navigation is allowed only if it
  // matches this path.
  page_ = *page;
  // The page and everything it uses lie in the bundle's resources folder.
  webView->load(webkit::URLRequest{fileURL(*page)});
}

void ViewController::didFinishNavigation(webkit::WKWebView& view) {
  // The state arrives later, so the callbacks hold the view weakly and give up if it has gone by
  // then.
  std::weak_ptr<webkit::WKWebView> target = view.shared_from_this();
  // An unknown version counts as new enough and goes on to the state query.
  if (auto version = installedSafariVersion();
      version && compareNumeric(*version, minimumSafariVersion) < 0) {
    view.evaluateJavaScript("showNative()");
    return;
  }
  bool settingsWording = pf::ProcessInfo::processInfo().isOperatingSystemAtLeast({13, 0, 0});
  SFSafariExtensionManager::getStateOfSafariExtension(
      extensionIdentifier,
      [target, settingsWording](std::optional<SFSafariExtensionState> state, std::optional<pf::Error> error) {
        // Without a state the page gets no call and keeps showing what it loaded with.
        if (!state || error) return;
        bool enabled = state->isEnabled;
        // The completion may run on another thread, while the web view belongs to the main one.
        // Only a plain Boolean crosses over.
        pf::mainAsync([target, enabled, settingsWording] {
          auto view = target.lock();
          if (!view) return;
          // Only the words true and false are inserted, as in show(true,false), so the script text
          // needs no escaping.
          view->evaluateJavaScript(std::string("show(") + (enabled ? "true" : "false") + ", " +
                                   (settingsWording ? "true" : "false") + ")");
        });
      });
}

webkit::WKNavigationActionPolicy ViewController::decidePolicyForNavigationAction(
    const webkit::WKNavigationAction& action) const {
  // A new window is refused even for the page itself. Links to a fragment of the page pass,
  // because namesFile ignores what follows the path.
  if (action.targetsNewWindow || !namesFile(action.request.url, page_))
    return webkit::WKNavigationActionPolicy::cancel;
  return webkit::WKNavigationActionPolicy::allow;
}

void ViewController::webContentProcessDidTerminate(webkit::WKWebView& view) { view.reload(); }

void ViewController::didReceiveScriptMessage(const webkit::WKScriptMessage& message) {
  if (!namesFile(message.documentURL, page_)) return;
  // A body that isn't text gives null here and is ignored, like any other text than the one
  // expected.
  const std::string* body = message.body.asString();
  if (!body || *body != "open-preferences") return;
  record("app_window_settings_clicked");
  // Where no browser offers its extension settings (none does on this system), the button
  // opens what explains checking in a browser through every-app mode.
  SFSafariApplication::showPreferencesForExtension(extensionIdentifier, [](std::optional<pf::Error> error) {
    if (!error) return;
    pf::mainAsync([] {
      if (auto guide = pf::Bundle::main().url(guidePage, "html"))
        appkit::NSWorkspace::shared().open(fileURL(*guide));
    });
  });
}

std::shared_ptr<AppWindow> AppWindow::load() {
  auto ui = std::make_shared<AppWindow>();
  using namespace appkit::WindowStyle;
  const pf::CGRect content{{0, 0}, {480, 360}};
  ui->window = appkit::Window::make(content, titled | closable | miniaturizable | resizable);
  ui->window->setTitle("Tessaly");
  // The shared pointer owns the window. A window that released itself on closing would leave that
  // pointer dangling.
  ui->window->setReleasedWhenClosed(false);
  ui->controller = std::make_shared<ViewController>();
  auto configuration = std::make_shared<webkit::WKWebViewConfiguration>();
  configuration->userContentController->addScriptMessageHandler(ui->controller->messageHandler(),
                                                                ViewController::handlerName);
  // Absent without a display: the window then stays empty.
  ui->controller->webView = webkit::WKWebView::make(content, configuration);
  ui->content = std::make_shared<appkit::WebContentView>(content, ui->controller->webView);
  ui->window->setContentView(ui->content);
  // Runs after the web view is set, because viewDidLoad returns early without one and the page
  // would not load.
  ui->controller->viewDidLoad();
  ui->window->center();
  ui->window->makeKeyAndOrderFront();
  return ui;
}

}  // namespace tessaly
