#pragma once
// The app window: one ordinary window whose content is a web view showing the bundle's window
// page ("Main.html"). Its controller tells the page whether the browser extension is enabled
// (or that the browser is too old for it) and answers the page's one message, which opens the
// extension's preferences in the browser, or where no browser offers them (as on this system)
// the bundle's page on checking writing in a browser. Main thread only.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/webkit/WKUserContentController.h"
#include "platform/webkit/WKWebView.h"

namespace platform::appkit {
class Window;
class WebContentView;
}  // namespace platform::appkit

namespace tessaly {

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  // The browser extension (the second deliverable's bundle identifier).
  static constexpr const char* extensionIdentifier = "ai.lumora.Tessaly.Extension";
  // Browsers below this version get the native alternative.
  static constexpr const char* minimumSafariVersion = "18.4";
  static constexpr const char* handlerName = "controller";
  // The bundle's page on checking writing in a browser, opened by the page's button where no
  // browser shows its extension settings.
  static constexpr const char* guidePage = "Browsers";

  ViewController();

  // The outlet: set by whoever loads the window before viewDidLoad; absent means nothing loads.
  std::shared_ptr<platform::webkit::WKWebView> webView;

  // The web view's configuration must carry this handler when the view is made (the engine
  // registers handler names when it builds the view); viewDidLoad adds it again by name.
  std::shared_ptr<platform::webkit::WKScriptMessageHandler> messageHandler() const;

  void viewDidLoad();
  // webView(_:didFinish:)
  void didFinishNavigation(platform::webkit::WKWebView& view);
  // userContentController(_:didReceive:)
  void didReceiveScriptMessage(const platform::webkit::WKScriptMessage& message);
  // The view shows the window page only: any other navigation is cancelled, and messages from
  // another document are dropped.
  platform::webkit::WKNavigationActionPolicy decidePolicyForNavigationAction(
      const platform::webkit::WKNavigationAction& action) const;
  // The page's process ended: the page is loaded again, which asks for the state anew.
  void webContentProcessDidTerminate(platform::webkit::WKWebView& view);

 private:
  class Forwarder;
  std::shared_ptr<Forwarder> forwarder_;
  // The window page's file, once viewDidLoad found it.
  std::filesystem::path page_;
};

// What the main interface file makes: the window, its web content and its controller.
struct AppWindow {
  std::shared_ptr<platform::appkit::Window> window;
  std::shared_ptr<platform::appkit::WebContentView> content;
  std::shared_ptr<ViewController> controller;

  // Builds the window (titled, closable, resizable; closing it leaves the application
  // running), its web view and controller, loads the page and puts the window in front.
  static std::shared_ptr<AppWindow> load();
};

}  // namespace tessaly
