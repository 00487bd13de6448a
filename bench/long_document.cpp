// A long document in a real editor: gedit holding 1,500 lines with 200 mistakes, followed by the
// built Tessaly (stand-in model, every-app mode on) on a desktop of this program's own (session
// bus, accessibility bus, window manager; the display is the caller's). Prints each figure beside
// its goal:
//   - the longest time the main loop did not answer /status (asked every 20 ms) while the
//     document loads and is marked, while it is followed, scrolled, all selected and fixed;
//   - the last keystroke of a typed mistake to its underline on the screen;
//   - the calls made to the editor over the accessibility bus per follow tick with nothing
//     changing (counted by a monitor of the bus);
//   - the main process's CPU over IDLE_SECONDS (60) idle with the marks shown;
//   - its resident memory growth after another program sent 100,000 events from distinct
//     objects.
// Run by bench/long-document.sh; the figures are not checked here.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "LongDocumentText.h"
#include "desktop/DisplayAccessibility.h"
#include "desktop/DisplayApplications.h"
#include "desktop/DisplayOverlays.h"
#include "desktop/DisplayScreen.h"
#include "desktop/DisplaySession.h"

namespace {

using namespace tessaly::desktop;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1500;
constexpr int kMistakes = 200;
constexpr double kQuietDelay = 0.3;
constexpr int kEvents = 100000;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- /status every 20 ms, the longest wait per phase ------------------------------------------

class StatusPoller {
 public:
  explicit StatusPoller(int port) : port_(port), thread_([this] { run(); }) {}
  ~StatusPoller() {
    stop_ = true;
    thread_.join();
  }
  void phase(const std::string& name) {
    std::lock_guard lock(mutex_);
    phase_ = name;
    if (!longest_.count(name)) order_.push_back(name);
    longest_[name] = std::max(longest_[name], 0.0);
  }
  double longest(const std::string& name) {
    std::lock_guard lock(mutex_);
    return longest_[name];
  }
  const std::vector<std::string>& phases() const { return order_; }

 private:
  // One request on a fresh connection; the seconds until the whole answer came.
  double ask() {
    auto started = Clock::now();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char request[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (write(s, request, sizeof request - 1) > 0) {
        char buffer[4096];
        while (read(s, buffer, sizeof buffer) > 0) {
        }
      }
    }
    close(s);
    return secondsSince(started);
  }
  void run() {
    while (!stop_) {
      bool asking;
      {
        std::lock_guard lock(mutex_);
        asking = !phase_.empty();
      }
      // Not asked between phases: the idle measurement is not to count the asking.
      if (!asking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      double took = ask();
      {
        std::lock_guard lock(mutex_);
        if (!phase_.empty()) longest_[phase_] = std::max(longest_[phase_], took);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string phase_;
  std::map<std::string, double> longest_;
  std::vector<std::string> order_;
  std::thread thread_;
};

// ---- the accessibility bus: who is who, calls to the editor, a flood of events -----------------

GDBusConnection* accessibilityBus(bool monitor) {
  const char* address = getenv("AT_SPI_BUS_ADDRESS");
  if (!address) return nullptr;
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  if (error) {
    fprintf(stderr, "long-document: no accessibility bus: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  if (monitor) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// The editor's connection names on the accessibility bus.
std::vector<std::string> namesOf(pid_t pid) {
  std::vector<std::string> out;
  GDBusConnection* c = accessibilityBus(false);
  if (!c) return out;
  GVariant* names = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names) {
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!owner) continue;
      guint32 p = 0;
      g_variant_get(owner, "(u)", &p);
      if (static_cast<pid_t>(p) == pid) out.emplace_back(name);
      g_variant_unref(owner);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(c);
  return out;
}

// Counts the method calls sent to the editor while it is on.
class CallCounter {
 public:
  explicit CallCounter(const std::vector<std::string>& to) {
    bus_ = accessibilityBus(true);
    if (!bus_ || to.empty()) return;
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    for (const auto& name : to)
      g_variant_builder_add(&rules, "s", ("type='method_call',destination='" + name + "'").c_str());
    filter_ = g_dbus_connection_add_filter(bus_, &CallCounter::seen, this, nullptr);
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(asu)", &rules, 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      fprintf(stderr, "long-document: the bus refused a monitor: %s\n", error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(r);
    ok_ = true;
  }
  ~CallCounter() {
    if (bus_) {
      if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool ok() const { return ok_; }
  void start() { counting_ = true; }
  long stop() {
    counting_ = false;
    return calls_.exchange(0);
  }

 private:
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* me = static_cast<CallCounter*>(data);
    // Copies of calls to the editor are counted and dropped; the monitor's own replies pass.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    if (me->counting_) {
      ++me->calls_;
      std::lock_guard lock(me->mutex_);
      const char* member = g_dbus_message_get_member(message);
      const char* iface = g_dbus_message_get_interface(message);
      std::string key = std::string(iface ? iface : "") + "." + (member ? member : "");
      if (key.find("Properties.Get") != std::string::npos) {
        GVariant* body = g_dbus_message_get_body(message);
        const char *i = nullptr, *n = nullptr;
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) g_variant_get(body, "(&s&s)", &i, &n);
        if (n) key += std::string(" ") + n;
      }
      ++me->members_[key];
    }
    g_object_unref(message);
    return nullptr;
  }
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  bool ok_ = false;
  std::atomic<bool> counting_{false};
  std::atomic<long> calls_{0};
  std::mutex mutex_;
  std::map<std::string, long> members_;

 public:
  // What was asked, most asked first.
  std::string asked() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<long, std::string>> all;
    for (auto& [k, v] : members_) all.push_back({v, k});
    std::sort(all.rbegin(), all.rend());
    std::string out;
    for (auto& [v, k] : all) out += "    " + std::to_string(v) + " " + k + "\n";
    return out;
  }
};

// Another program on the bus telling of changes to that many objects of its own, one each.
bool floodEvents(int count) {
  GDBusConnection* c = accessibilityBus(false);
  if (!c) return false;
  for (int i = 0; i < count; ++i) {
    std::string path = "/org/a11y/atspi/accessible/bench" + std::to_string(i);
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    GVariant* box = g_variant_new("(iiii)", i % 1000, i / 1000, 10, 10);
    g_dbus_connection_emit_signal(c, nullptr, path.c_str(), "org.a11y.atspi.Event.Object", "BoundsChanged",
                                  g_variant_new("(siiva{sv})", "", 0, 0, box, &none), nullptr);
    if (i % 2000 == 1999) g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return true;
}

// ---- the application, as /proc shows it ----------------------------------------------------------

long ticksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int statusPortOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const std::string key = "TESSALY_STATUS_SERVER_PORT=";
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (entry.rfind(key, 0) == 0) return std::atoi(entry.c_str() + key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return 0;
}

// What Tessaly says of the editor's field in its last "<app> tier <n>, <state>, … N underlined"
// line: the state ("checking", "issues"…) and the marks shown; empty and -1 before any.
std::pair<std::string, int> shownNow(const TessalyRun& tessaly) {
  static const std::regex line(R"(org\.gnome\.gedit tier \d+, (\w+), \d+ suggestions, (\d+) underlined)");
  std::string log = tessaly.everyAppLog();
  std::pair<std::string, int> last{"", -1};
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    last = {(*it)[1].str(), std::stoi((*it)[2].str())};
  return last;
}
int underlinedNow(const TessalyRun& tessaly) { return shownNow(tessaly).second; }

// Waits until the CPU use of the process has stayed flat for a while (it is done with a burst).
void settleCPU(pid_t pid, double seconds) {
  long last = ticksOf(pid);
  int calm = 0;
  auto started = Clock::now();
  while (calm < 3 && secondsSince(started) < seconds) {
    pump(0.5);
    long now = ticksOf(pid);
    calm = now - last <= 1 ? calm + 1 : 0;
    last = now;
  }
}

// The main loop's silence and the memory growth while another program tells of changes to
// 100,000 objects of its own: whether they were sent, the resident KB before and after. The
// work the previous phase left running is waited out first and still counts as that phase's.
std::tuple<bool, long, long> floodPhase(StatusPoller& poller, pid_t app) {
  settleCPU(app, 30);
  poller.phase("events");
  long rssBefore = residentKB(app);
  bool flooded = floodEvents(kEvents);
  settleCPU(app, 120);
  long rssAfter = residentKB(app);
  poller.phase("");
  return {flooded, rssBefore, rssAfter};
}

std::string documentText() { return tessaly::bench::longDocumentText(kLines, kMistakes); }

void row(const std::string& what, const std::string& figure, const std::string& goal) {
  printf("  %-58s %14s   (goal %s)\n", what.c_str(), figure.c_str(), goal.c_str());
}

std::string ms(double seconds) { return std::to_string(static_cast<long>(seconds * 1000 + 0.5)) + " ms"; }

}  // namespace

int main() {
  const std::string& problem = Desktop::shared().problem();
  if (!problem.empty()) {
    fprintf(stderr, "long-document: no desktop: %s\n", problem.c_str());
    return 2;
  }
  if (!gtkReady() || !accessibilityReady()) {
    fprintf(stderr, "long-document: no display or accessibility bus\n");
    return 2;
  }
  Screen screen;
  if (!screen.ok() || !screen.hasXTest()) {
    fprintf(stderr, "long-document: the display has no XTest\n");
    return 2;
  }
  double idleSeconds = getenv("IDLE_SECONDS") ? std::atof(getenv("IDLE_SECONDS")) : 60;

  TessalyRun tessaly;
  auto fail = [&](const std::string& why) {
    fprintf(stderr, "long-document: %s\n%s\n", why.c_str(), tessaly.diagnostics().c_str());
    std::filesystem::path shot = keepEvidence(screen, "long-document"),
                          kept = "/tmp/long-document-failed.png";
    std::error_code ec;
    std::filesystem::copy_file(shot, kept, std::filesystem::copy_options::overwrite_existing, ec);
    fprintf(stderr, "screen: %s\n", ec ? shot.c_str() : kept.c_str());
    return 1;
  };

  // The editor holds the document; then Tessaly starts, follows it and marks it (the load).
  auto home = makeHome("gedit");
  auto file = home / "notes.txt";
  std::ofstream(file, std::ios::binary) << documentText();
  Child gedit;
  if (!gedit.start({"gedit", "--standalone", file.string()}, homeEnvironment(home),
                   runFolder() / "gedit.txt"))
    return fail("gedit could not be started");
  Element view;
  waitUntil(
      [&] {
        Element root = applicationOf(gedit.pid());
        if (root)
          view = findElement(root, [](const Element& e) { return e.roleName() == "text" && e.editable(); });
        return view && view.text().size() > 1000;
      },
      120);
  if (!view) return fail("gedit's text view never came onto the accessibility bus");
  if (std::string failed = tessaly.start(); !failed.empty()) return fail("Tessaly didn't start: " + failed);
  pid_t app = tessaly.pid();
  StatusPoller poller(statusPortOf(app));
  poller.phase("load");
  auto area = view.extents();
  if (!area) return fail("gedit's text view has no place on the screen");
  // Near the view's lower left corner: Tessaly's own window may stand over its middle.
  screen.click(area->x + 60, area->bottom() - 30);
  if (!waitUntil([&] { return view.focused(); }, 60))
    return fail("gedit's text view never took the keyboard");
  screen.key("ctrl+Home");
  // Marked once the whole document is checked.
  if (!waitUntil(
          [&] {
            auto [state, shown] = shownNow(tessaly);
            return state == "issues" && shown > 0;
          },
          600))
    return fail("the document was never checked and marked");
  int marks = underlinedNow(tessaly);
  // LONG_DOCUMENT_ONLY=events: from the marked document straight to the flood of events.
  if (const char* only = getenv("LONG_DOCUMENT_ONLY"); only && std::string(only) == "events") {
    auto [flooded, rssBefore, rssAfter] = floodPhase(poller, app);
    printf("bench/long-document: only the events (LONG_DOCUMENT_ONLY=events)\n");
    row("main loop's longest silence during the events", ms(poller.longest("events")), "<= 100 ms");
    row("resident memory growth after them",
        flooded ? std::to_string((rssAfter - rssBefore) / 1024) + " MB" : "not sent", "<= 5 MB");
    gedit.stop();
    tessaly.stop();
    return 0;
  }

  // Follow: nothing changes for a while; the calls to the editor are counted meanwhile.
  poller.phase("follow");
  pump(3);
  CallCounter counter(namesOf(gedit.pid()));
  counter.start();
  const double counted = 10;
  pump(counted);
  long calls = counter.stop();
  double perTick = static_cast<double>(calls) / (counted / 0.5);

  // Idle with the marks shown (and /status not asked).
  poller.phase("");
  long before = ticksOf(app);
  pump(idleSeconds);
  double cpu = static_cast<double>(ticksOf(app) - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
               idleSeconds * 100;

  // Scroll: the wheel over the text, then pages down and back.
  poller.phase("scroll");
  screen.moveTo(area->x + area->width / 2, area->y + area->height / 2);
  for (int i = 0; i < 20; ++i) {
    screen.scroll(3);
    pump(0.05);
  }
  for (const char* k : {"Page_Down", "Page_Down", "Page_Down", "Page_Up", "Page_Up"}) {
    screen.key(k);
    pump(0.2);
  }
  pump(2);

  // Select all, then the caret back at the end.
  poller.phase("select-all");
  screen.key("ctrl+a");
  pump(3);
  screen.key("ctrl+End");
  pump(3);

  // Last keystroke to its underline: a new mistake typed at the end.
  poller.phase("typing");
  screen.type("We saw teh cat.");
  auto lastKey = Clock::now();
  double toUnderline = -1;
  std::string text = view.text();
  auto at = text.rfind("teh");
  if (at != std::string::npos) {
    // The word's place is asked each time: the editor may scroll the new line into view only
    // after the keys, and the underline counts where the word is then.
    waitUntil(
        [&] {
          auto typed = wordIn(view, "teh", at);
          if (!typed || !underlined(screen.grab(), typed->box)) return false;
          toUnderline = secondsSince(lastKey);
          return true;
        },
        60);
  }
  pump(2);

  // Fix all, from the badge's list, until Tessaly says it has written every fix.
  poller.phase("fix-all");
  bool fixed = false;
  if (auto shown = badge(screen, app)) {
    screen.click(shown->x + shown->width / 2, shown->y + shown->height / 2);
    std::optional<Box> button;
    waitUntil(
        [&] {
          auto list = panel(screen, app);
          button = list ? lowestButton(screen.grab(), *list) : std::nullopt;
          return button.has_value();
        },
        30);
    if (button) {
      pump(0.5);
      screen.click(button->x + button->width / 2, button->y + button->height / 2);
      fixed = waitUntil(
          [&] { return tessaly.everyAppLog().find("fixed all in org.gnome.gedit") != std::string::npos; },
          300);
    }
  }
  pump(3);

  // Memory: another program tells of changes to 100,000 objects of its own.
  auto [flooded, rssBefore, rssAfter] = floodPhase(poller, app);

  printf("bench/long-document: gedit with %d lines and %d mistakes, %d marks shown at the start\n", kLines,
         kMistakes, marks);
  printf("longest time the main loop did not answer /status (asked every 20 ms):\n");
  for (const auto& phase : poller.phases())
    if (!phase.empty()) row("while " + phase, ms(poller.longest(phase)), "<= 100 ms");
  row("last keystroke to its underline", toUnderline < 0 ? "not seen" : ms(toUnderline),
      "<= " + ms(kQuietDelay + 0.15) + ", the quiet delay + 150 ms");
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.1f", perTick);
  row("bus calls to the editor per follow tick, nothing changing", counter.ok() ? buffer : "no monitor",
      "<= 1 per field");
  snprintf(buffer, sizeof buffer, "%.3f %%", cpu);
  row("main process CPU over " + std::to_string(static_cast<int>(idleSeconds)) + " s idle, marks shown",
      buffer, "<= 0.3 % of one core");
  snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(rssAfter - rssBefore) / 1024.0);
  row("resident memory growth after 100,000 events of distinct objects", flooded ? buffer : "not sent",
      "<= 5 MB");
  if (getenv("LONG_DOCUMENT_CALLS")) printf("  calls counted while following:\n%s", counter.asked().c_str());
  if (!fixed) printf("  (fix-all never finished)\n");
  // What the application said, for a look after the run (the run's folder goes with it).
  std::ofstream("/tmp/long-document-every-app.log") << tessaly.everyAppLog();
  gedit.stop();
  tessaly.stop();
  return 0;
}
