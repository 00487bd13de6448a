// One fix written by a paste while the clipboard holds what another program copied: the
// user's clipboard is saved, our text pasted into an application (of the simulated desktop),
// and the clipboard given back. Measures the longest stall of the main loop (a 5 ms heartbeat
// on it) and the process's peak resident memory above its start, from the save to the end of
// the restore.
//
//   bench_clipboard_save KEEPER      (the clipboard is owned by another program already)
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "every-app/FocusedField.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/ax/AXValue.h"
#include "platform/sim/Application.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Element.h"
#include "platform/sim/Keyboard.h"
#include "platform/sim/TextStore.h"
#include "platform/x11/X11Pasteboard.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find_first_of("0123456789")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_clipboard_save KEEPER\n");
    return 64;
  }
  auto board = platform::x11::makeX11Pasteboard("CLIPBOARD", std::filesystem::path(argv[1]));
  if (!board) {
    std::fprintf(stderr, "bench_clipboard_save: no X server\n");
    return 69;
  }
  platform::appkit::Pasteboard::setGeneral(board);

  platform::sim::ScopedDesktop desktop;
  auto app = desktop->addApplication("com.example.notes", "Notes");
  auto window = app->addWindow(platform::foundation::CGRectMake(100, 100, 600, 400), u"Untitled");
  auto area = window->makeChild("AXTextArea");
  area->setFrame(platform::foundation::CGRectMake(100, 130, 600, 370));
  auto store = desktop->makeTextStore(u"the cat sat");
  area->showText({store});
  desktop->activate(app);
  platform::sim::addEditMenu(app);
  // Direct writes are ignored, so the fix goes by the clipboard.
  area->setSetHook(
      [](std::string_view name, const platform::ax::Value&) -> std::optional<platform::ax::AXError> {
        if (name == "AXSelectedText") return platform::ax::kAXErrorSuccess;
        return std::nullopt;
      });
  app->setFocused(area);
  auto field = std::make_shared<tessaly::FocusedField>(area->handle(), app->root()->handle(), app->pid(),
                                                       app->bundleID());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct State {
    Clock::time_point last = Clock::now();
    double longest = 0;
    bool measuring = false;
  } state;
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<State*>(data);
        auto now = Clock::now();
        if (s.measuring) s.longest = std::max(s.longest, std::chrono::duration<double>(now - s.last).count());
        s.last = now;
        return G_SOURCE_CONTINUE;
      },
      &state);

  long startKB = statusKB("VmRSS:");
  std::string result;
  Clock::time_point began;
  // Once the heartbeat runs, the write; then the loop runs until the clipboard is given back.
  auto* context = new std::tuple<State*, tessaly::FocusedField*, std::string*, Clock::time_point*>(
      &state, field.get(), &result, &began);
  g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto& [s, f, r, b] =
            *static_cast<std::tuple<State*, tessaly::FocusedField*, std::string*, Clock::time_point*>*>(data);
        s->measuring = true;
        s->last = Clock::now();
        *b = Clock::now();
        *r = std::string(tessaly::rawValue(f->replace({4, 3}, u"cat", u"dog")));
        return G_SOURCE_REMOVE;
      },
      context);
  // The restore comes 0.6 s after the paste; 3 s is ample.
  g_timeout_add(
      3500,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  delete context;
  std::printf("result %s\n", result.c_str());
  std::printf("stall_ms %.0f\n", state.longest * 1000);
  std::printf("peak_mb %.0f\n", static_cast<double>(statusKB("VmHWM:") - startKB) / 1024);
  platform::appkit::Pasteboard::setGeneral(nullptr);
  g_main_loop_unref(loop);
  return 0;
}
