// Notifications from the accessibility bus while an observed application floods it: on a real
// bus of the test's own, another process (tools/event-flood) tells of bounds, property and state
// changes of 20,000 objects, and among them of runs of text, caret and focus events of one field
// each. Every one of the field's notifications reaches the observer, once, for the right
// element, in the order the application sent them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atspi/Bus.h"
#include "platform/ax/AXObserver.h"
#include "platform/ax/Accessibility.h"
#include "platform/ax/SystemAccessibility.h"
#include "platform/foundation/MainLoop.h"

namespace {

using namespace platform::ax;
namespace pf = platform::foundation;

constexpr int kFlood = 20000;
constexpr int kGroups = 12;

// A program the test started, with pipes to its standard input and output; ended by its pid.
struct Spawned {
  GPid pid = 0;
  FILE* in = nullptr;
  FILE* out = nullptr;
  bool start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int input = -1, output = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid, &input, &output, nullptr, &error)) {
      ADD_FAILURE() << argv[0] << ": " << error->message;
      g_error_free(error);
      return false;
    }
    in = fdopen(input, "w");
    out = fdopen(output, "r");
    return true;
  }
  std::string line() {
    char buffer[512];
    if (!out || !fgets(buffer, sizeof buffer, out)) return {};
    std::string l = buffer;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  void say(const char* line) {
    fputs(line, in);
    fflush(in);
  }
  void end() {
    if (in) fclose(in);
    in = nullptr;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      g_spawn_close_pid(pid);
    }
    pid = 0;
    if (out) fclose(out);
    out = nullptr;
  }
  ~Spawned() { end(); }
};

struct Heard {
  std::string name;
  AXUIElement element;
};

TEST(EventFlood, TheObservedFieldsNotificationsAllArriveInTheirOrder) {
  Spawned bus;
  ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}));
  std::string address = bus.line();
  ASSERT_FALSE(address.empty()) << "the bus gave no address";
  setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
  useSystemAccessibility();

  Spawned app;
  auto program = std::filesystem::path(TESSALY_BINARY_DIR) / "tools/event-flood/tessaly-event-flood";
  ASSERT_TRUE(app.start({program.string(), std::to_string(kFlood), std::to_string(kGroups)}));
  ASSERT_EQ(app.line().rfind("ready", 0), 0u);

  std::vector<Heard> heard;
  auto created = AXObserverCreate(
      app.pid, [&](const AXObserverRef&, const AXUIElement& element, const std::string& name, void*) {
        heard.push_back({name, element});
      });
  ASSERT_EQ(created.error, kAXErrorSuccess);
  auto element = AXUIElementCreateApplication(app.pid);
  const char* names[] = {"AXValueChanged", "AXSelectedTextChanged", "AXFocusedUIElementChanged"};
  for (auto* name : names) {
    // Not among the registry's applications (this bus has no registry): kept, heard all the same.
    auto added = AXObserverAddNotification(created.observer, element, name, nullptr);
    ASSERT_TRUE(added == kAXErrorSuccess || added == kAXErrorCannotComplete) << name << " " << added;
  }
  AXObserverAddRunLoopSource(created.observer);

  // Heard at all: a text change of a warm-up object, asked for until it comes.
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        if (!heard.empty()) return true;
        app.say("ping\n");
        return false;
      },
      60))
      << "the observer heard nothing from the application";
  AXUIElement warmup = heard.front().element;

  app.say("go\n");
  ASSERT_EQ(app.line(), "sent");
  auto fields = [&] {
    std::vector<Heard> out;
    for (auto& h : heard)
      if (!(h.element == warmup)) out.push_back(h);
    return out;
  };
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return fields().size() >= 3 * kGroups; }, 120));
  // Nothing more on its way.
  pf::MainLoop::runUntil([] { return false; }, 1.0);

  auto got = fields();
  ASSERT_EQ(got.size(), 3u * kGroups);
  for (int k = 0; k < kGroups; ++k) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[3 * k + i].name, names[i]) << "run " << k << ", event " << i;
      EXPECT_TRUE(got[3 * k + i].element == got[3 * k].element) << "run " << k << ", event " << i;
    }
    if (k > 0) {
      EXPECT_FALSE(got[3 * k].element == got[3 * (k - 1)].element) << "run " << k;
    }
  }
  AXObserverRemoveRunLoopSource(created.observer);

  // The bus goes, and the layer sees its connection closed before the next case asks it. Its
  // address stays: the events thread looks for a bus again, and must not find the session's.
  app.end();
  bus.end();
  EXPECT_TRUE(pf::MainLoop::runUntil(
      [] {
        GDBusConnection* c = platform::atspi::connection(1.0);
        if (!c) return true;
        g_object_unref(c);
        return false;
      },
      30));
}

}  // namespace
