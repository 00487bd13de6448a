#pragma once
// The host of the browser extension's background scripts: a hidden web view showing the
// runtime page, and the one bridge between native code and those scripts (calls into the
// page's __qivRuntime, the page's "qiv" script messages, ports, requests and replies, storage,
// content pages, usage statistics, restart after the page's process ends). Main thread only.
//
// While the page is not ready, calls wait in a bounded queue; a call that finds it full is
// refused, logged, and answered to its caller as a failure where the caller has a way to hear
// it (a reply with no response, a port that is closed at once). A page that fails to load is
// tried again, and one whose process ends is brought back, both after growing delays; each
// time it comes back in a new web view whose boot object holds the storage as it is then.
//
// Always owned by a std::shared_ptr (ports, handlers and evaluations hold it weakly).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorReports.h"
#include "extension-runtime/RuntimeContent.h"
#include "extension-runtime/RuntimeFiles.h"
#include "extension-runtime/RuntimePort.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"
#include "platform/webkit/HostWindow.h"
#include "platform/webkit/WKWebView.h"

namespace tessaly {

class ExtensionRuntime : public platform::webkit::WKNavigationDelegate,
                         public std::enable_shared_from_this<ExtensionRuntime> {
 public:
  using Reply = std::function<void(std::optional<platform::foundation::Value>)>;
  struct Call {
    std::string function;
    platform::foundation::Array arguments;
  };

  // init(debug:inspectable:log:)
  ExtensionRuntime(bool debug, bool inspectable, LogCallback log);
  ExtensionRuntime() = delete;
  ~ExtensionRuntime() override;
  static std::shared_ptr<ExtensionRuntime> make(bool debug, bool inspectable, LogCallback log) {
    return std::make_shared<ExtensionRuntime>(debug, inspectable, std::move(log));
  }

  // Builds the web view and loads the runtime page; nothing while a web view exists.
  void start();
  // Stops loading, drops the web view and its window; ready becomes false. Queued calls,
  // ports, replies and content pages are kept.
  void stop();

  std::shared_ptr<RuntimePort> connect(const std::string& name, const platform::foundation::Object& sender);
  void send(const platform::foundation::Object& message, Reply reply);
  // Asks the scripts to write these keys (a JSON null removes one); latestStorage follows their
  // "storageChanged" report.
  void setStorage(const platform::foundation::Object& values);

  // Content pages.
  void attach(const std::shared_ptr<RuntimeContent>& page);
  void detach(const RuntimeContent& page);
  bool fromContent(RuntimeContent& page, const platform::foundation::Object& message);

  std::function<void()> onReady;
  std::function<void()> onOpenSettings;

  bool ready() const { return ready_; }
  bool debug() const { return debug_; }
  bool inspectable() const { return inspectable_; }
  const platform::foundation::Object& latestStorage() const { return latestStorage_; }
  const std::shared_ptr<platform::webkit::WKWebView>& webView() const { return webView_; }
  const std::unique_ptr<platform::webkit::HostWindow>& window() const { return window_; }
  const std::vector<Call>& waiting() const { return waiting_; }
  const std::map<std::string, std::shared_ptr<RuntimePort>>& ports() const { return ports_; }
  std::size_t pendingReplies() const { return replies_.size(); }
  const std::map<std::string, WeakContent>& contents() const { return contents_; }
  const std::set<std::string>& contentPorts() const { return contentPorts_; }
  std::int64_t counter() const { return counter_; }

  // Boot scripts of content pages: the base boot object with the latest storage.
  std::optional<std::string> contentBootScript() const;

  // The extension's resource folder inside the bundle, when it has a manifest.
  static std::optional<std::filesystem::path> extensionRoot();
  // A scheme handler for one more web view; absent when the extension or the runtime pages
  // are missing from the bundle.
  static std::shared_ptr<RuntimeFiles> files();
  static std::optional<platform::foundation::Object> baseBoot(const std::filesystem::path& root);
  static std::optional<std::string> bootScript(const platform::foundation::Object& boot);
  static std::string pickLocale(const std::vector<std::string>& preferred,
                                const std::filesystem::path& locales);
  // Application Support/Tessaly/runtime-storage.json (the folder is made on the way).
  static std::filesystem::path storageURL();

  // Calls that may wait for the page; one more is refused.
  static constexpr std::size_t MAX_WAITING = 1000;
  // Bringing the page back: the first restart after its process ended is immediate, each one
  // that follows in a row waits twice as long (from 1 s) up to the cap; a page that stayed
  // ready this long before its process ended starts the series afresh. A page that failed to
  // load is tried again after 1 s, then twice as long each time up to the cap, until it is
  // ready.
  static constexpr double RESTART_DELAY_CAP = 60;
  static constexpr double STAYED_UP = 60;
  // The delay before the n-th restart (n from 1) after a process end, and after a failed load.
  static double crashRestartDelay(int n);
  static double failedLoadDelay(int n);
  // A restart or a new try of the load is waiting.
  bool restartPending() const { return pendingRestart_ != nullptr; }

  // The page URL prefix every extension page is loaded under.
  static constexpr const char* BASE_URL = "qiv-ext://extension/";
  static constexpr const char* RUNTIME_PAGE = "__runtime/runtime.html";
  static constexpr const char* CONTENT_PAGE = "__runtime/native-content.html";

  // WKNavigationDelegate. The view shows the extension's pages only.
  platform::webkit::WKNavigationActionPolicy decidePolicyForNavigationAction(
      platform::webkit::WKWebView& webView, const platform::webkit::WKNavigationAction& action) override;
  void didFailNavigation(platform::webkit::WKWebView& webView,
                         const platform::foundation::Error& error) override;
  void didFailProvisionalNavigation(platform::webkit::WKWebView& webView,
                                    const platform::foundation::Error& error) override;
  void webContentProcessDidTerminate(platform::webkit::WKWebView& webView) override;

 private:
  friend class RuntimePort;
  friend class WeakHandler;

  // False when the call will never reach the page: the queue was full, or the arguments can't
  // be encoded. Either is logged here; the caller gives its own caller the failure.
  bool call(const std::string& function, platform::foundation::Array arguments);
  void received(const platform::foundation::Value& body);
  void onReadyMessage(const platform::foundation::Object& message);
  void onNative(const platform::foundation::Object& message);
  void onOpen(const platform::foundation::Object& message);
  void onErrorLog(const platform::foundation::Object& message);
  void onPort(const platform::foundation::Object& message);
  void onPortClosed(const platform::foundation::Object& message);
  void onReply(const platform::foundation::Object& message);
  void onStorageChanged(const platform::foundation::Object& message);
  void onStorage(const platform::foundation::Object& message);
  void recordRuntimeEvent(const platform::foundation::Object& message);

  // Builds the web view and loads the page; `restart` when it comes back after its process
  // ended or its load failed.
  void openPage(bool restart);
  void scheduleRestart(double delay);
  void restartPage();
  void loadFailed();

  // `restart`: the page comes back within this start; it is no install or update.
  std::optional<std::string> bootJSON(const std::filesystem::path& root, bool restart = false);
  void applyToLatest(const platform::foundation::Object& changes);
  std::optional<std::pair<std::shared_ptr<RuntimeContent>, std::string>> content(
      const std::string& fullId) const;
  std::string nextId(const char* prefix);

  bool ready_ = false;
  std::shared_ptr<platform::webkit::WKWebView> webView_;
  std::unique_ptr<platform::webkit::HostWindow> window_;
  LogCallback log_;
  bool debug_;
  bool inspectable_;
  std::vector<Call> waiting_;
  std::map<std::string, std::shared_ptr<RuntimePort>> ports_;
  std::map<std::string, Reply> replies_;
  std::int64_t counter_ = 0;
  std::map<std::string, WeakContent> contents_;
  platform::foundation::Object latestStorage_;
  std::set<std::string> contentPorts_;

  // Bringing the page back (see restartPending()).
  std::shared_ptr<platform::foundation::WorkItem> pendingRestart_;
  int crashesInARow_ = 0;
  int failedLoadsInARow_ = 0;
  double readySince_ = 0;  // uptime of the last "ready"
  // Calls refused since the page was last ready.
  std::size_t refused_ = 0;
};

}  // namespace tessaly
