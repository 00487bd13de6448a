#include "platform/appkit/Application.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/GtkPresent.h"
#include "platform/appkit/MainMenu.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/services/DesktopEntryExec.h"

namespace platform::appkit {
namespace pf = platform::foundation;

struct Application::Impl {
  std::shared_ptr<ApplicationDelegate> delegate;
  std::optional<AppleEvent> current;
  GApplication* app = nullptr;
  bool running = false;
  bool terminated = false;
  bool startedWithURL = false;
  // The first activation is the launch itself; every later one is the user starting us again.
  bool launchActivated = false;
  std::optional<MonitorToken> keyMonitor;
};

struct ApplicationAccess {
  static Application::Impl& impl(Application& a) { return *a.impl_; }
};

namespace {
std::shared_ptr<ApplicationDelegate> (*gFactory)() = nullptr;

// GApplication ids allow letters, digits, "_" and "-" in dot-separated elements that don't
// begin with a digit.
std::string cleanId(const std::string& id) {
  std::string clean;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    clean += ok ? c : '_';
  }
  return clean;
}

// The id the copy's desktop entries are named by. Tests run several instances side by side and
// tell them apart with TESSALY_INSTANCE.
std::string entryId() {
  std::string id = pf::Bundle::main().bundleIdentifier().value_or("ai.lumora.Tessaly");
  if (auto instance = pf::environment("TESSALY_INSTANCE"); instance && !instance->empty())
    id += ".i" + *instance;
  return cleanId(id);
}

std::string applicationId() {
  return applicationIdForBundle(pf::Bundle::main().bundleIdentifier().value_or("ai.lumora.Tessaly"),
                                pf::Bundle::main().bundlePath().string());
}

// What Launch Services does on a first start: make the "lumora" scheme open this application.
void registerURLScheme(const std::string& id) {
  auto exe = pf::Bundle::main().executablePath();
  std::string entry = "[Desktop Entry]\nType=Application\nName=Tessaly\nNoDisplay=true\nExec=" +
                      platform::services::desktopExecArgument(exe.string()) +
                      " %u\nMimeType=x-scheme-handler/lumora;\n";
  auto folder = pf::applicationSupportDirectory() / "applications";
  pf::files::createDirectory(folder, true);
  auto file = folder / (id + ".desktop");
  if (pf::files::read(file) != entry) pf::files::writeAtomically(file, entry);
}

gboolean onSignal(gpointer) {
  Application::shared().terminate();
  return G_SOURCE_CONTINUE;
}

// The first item of the menu (or its submenus) that Ctrl and `key` choose.
std::shared_ptr<MenuItem> itemForKey(const Menu& menu, const std::string& key) {
  for (const auto& item : menu.items) {
    if (!item || item->hidden) continue;
    if (item->submenu) {
      if (auto found = itemForKey(*item->submenu, key)) return found;
      continue;
    }
    if (item->enabled && item->action && item->keyEquivalent == key) return item;
  }
  return nullptr;
}

// Keys pressed in our windows: Ctrl and a key equivalent of the main menu performs that row
// (Ctrl+Q quits), and Ctrl+W closes the window, as in every application of this desktop.
std::optional<Event> keyEquivalent(const Event& event) {
  using namespace ModifierFlags;
  if (event.type != EventType::keyDown || !(event.modifierFlags & control) ||
      (event.modifierFlags & (option | command | shift)) || event.charactersIgnoringModifiers.size() != 1)
    return event;
  std::string key(
      1, static_cast<char>(std::tolower(static_cast<unsigned char>(event.charactersIgnoringModifiers[0]))));
  if (auto menu = mainMenu())
    if (auto item = itemForKey(*menu, key)) {
      item->performAction();
      return std::nullopt;
    }
  if (key == "w")
    if (auto window = event.window.lock(); window && (window->styleMask() & WindowStyle::closable)) {
      window->performClose();
      return std::nullopt;
    }
  return event;
}

void onStartup(GApplication* app, gpointer) {
  auto& impl = ApplicationAccess::impl(Application::shared());
  g_application_hold(app);
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  g_unix_signal_add(SIGINT, onSignal, nullptr);
  registerURLScheme(entryId());
  impl.keyMonitor = EventMonitor::addLocalMonitorForEvents(eventMask(EventType::keyDown), keyEquivalent);
  if (impl.startedWithURL) {
    impl.current = AppleEvent{"GURL", ""};
  } else if (pf::environment("TESSALY_LAUNCHED_AT_LOGIN") == std::optional<std::string>("1")) {
    impl.current = AppleEvent{"oapp", "lgit"};
  } else {
    impl.current = AppleEvent{"oapp", ""};
  }
  impl.running = true;
  if (impl.delegate) impl.delegate->applicationWillFinishLaunching();
  impl.current.reset();
  if (impl.delegate && !impl.terminated) impl.delegate->applicationDidFinishLaunching();
}

void onActivate(GApplication*, gpointer) {
  auto& impl = ApplicationAccess::impl(Application::shared());
  if (!impl.launchActivated) {
    impl.launchActivated = true;
    return;
  }
  if (!impl.delegate || impl.terminated) return;
  bool visible = false;
  for (const auto& window : Window::windows())
    visible = visible || (window->isVisible() && window->canBecomeMainWindow());
  if (impl.delegate->applicationShouldHandleReopen(visible)) Application::shared().activate();
}

void onOpen(GApplication*, GFile** files, gint count, gchar*, gpointer) {
  auto& impl = ApplicationAccess::impl(Application::shared());
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  // The launch that came with a URL counts as activated: a later start is a reopen.
  impl.launchActivated = true;
  if (urls.empty() || !impl.delegate || impl.terminated) return;
  // Opening a URL brings the application forward.
  Application::shared().activate();
  impl.current = AppleEvent{"GURL", ""};
  impl.delegate->applicationOpenURLs(urls);
  impl.current.reset();
}

GApplication* makeApp(const std::string& id, GApplicationFlags flags) {
  GApplication* app = g_application_new(id.c_str(), flags);
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(app, "open", G_CALLBACK(onOpen), nullptr);
  return app;
}
}  // namespace

Application& Application::shared() {
  static Application* instance = [] {
    auto* a = new Application();
    a->impl_ = std::make_shared<Impl>();
    return a;
  }();
  return *instance;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  impl_->delegate = std::move(delegate);
}
std::shared_ptr<ApplicationDelegate> Application::delegate() const { return impl_->delegate; }
std::optional<AppleEvent> Application::currentAppleEvent() const { return impl_->current; }
bool Application::isRunning() const { return impl_->running && !impl_->terminated; }
void Application::activate() {
  if (!WindowBackend::available()) return;
  for (const auto& window : Window::windows()) {
    if (!window->isVisible() || !window->canBecomeMainWindow()) continue;
    if (auto* native = static_cast<GtkWidget*>(window->nativeWindow()); native && GTK_IS_WINDOW(native))
      presentForUser(GTK_WINDOW(native));
  }
}

void Application::terminate() {
  if (impl_->terminated) return;
  impl_->terminated = true;
  if (impl_->delegate) impl_->delegate->applicationWillTerminate();
  if (impl_->keyMonitor) EventMonitor::removeMonitor(*impl_->keyMonitor);
  impl_->keyMonitor.reset();
  dismissAlertDialogs();
  if (impl_->app) {
    g_application_release(impl_->app);
    g_application_quit(impl_->app);
  }
}

int Application::run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).find("://") != std::string::npos) impl_->startedWithURL = true;
  std::string id = applicationId();
  GApplication* app = makeApp(id, G_APPLICATION_HANDLES_OPEN);
  // Known before registering: launching runs inside it (startup), and a launch that ends the
  // application at once (the move out of a disk image) must find it to quit.
  impl_->app = app;
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    // Without a session bus there is no single-instance rendezvous; run on our own.
    pf::systemLog(std::string("[app] running without a session bus: ") +
                  (error ? error->message : "unknown"));
    g_clear_error(&error);
    g_object_unref(app);
    app = makeApp(id, GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    impl_->app = app;
  }
  // Registering ran launching (startup); when that already ended the application, there is no
  // main loop to run.
  int status = impl_->terminated ? 0 : g_application_run(app, argc, argv);
  impl_->app = nullptr;
  g_object_unref(app);
  return status;
}

void setDelegateFactory(std::shared_ptr<ApplicationDelegate> (*factory)()) { gFactory = factory; }

std::string applicationIdForBundle(const std::string& bundleIdentifier, const std::string& bundlePath) {
  std::string id = bundleIdentifier;
  if (auto instance = pf::environment("TESSALY_INSTANCE"); instance && !instance->empty())
    id += ".i" + *instance;
  // The place as the system resolves it, so a path through a link names the same copy.
  std::error_code ec;
  std::string place = std::filesystem::weakly_canonical(bundlePath, ec).string();
  if (ec || place.empty()) place = bundlePath;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : place) hash = (hash ^ c) * 1099511628211ull;
  char mark[24];
  std::snprintf(mark, sizeof mark, ".c%016llx", static_cast<unsigned long long>(hash));
  return cleanId(id + mark);
}

int NSApplicationMain(int argc, char** argv) {
  auto& application = Application::shared();
  if (gFactory) application.setDelegate(gFactory());
  return application.run(argc, argv);
}

}  // namespace platform::appkit
