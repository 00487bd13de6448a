// Global event monitors fed by XInput2 raw events: XTest input over another application's
// window is seen, with the pointer's screen location; input over our own windows is not.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/quartz/CGEvent.h"
#include "platform/x11/X11GlobalEvents.h"
#include "support/TempHome.h"
#include "x11/DisplayHelpers.h"

namespace {

namespace ak = platform::appkit;
using tessaly::testing::runUntil;
using tessaly::testing::TempDir;
using tessaly::testing::TextWindow;
using tessaly::testing::XInput;

class GlobalMonitors : public ::testing::Test {
 protected:
  // After the other application is started: its process is a fork of this one and must not
  // share our connection's main-loop source.
  void start() {
    ASSERT_TRUE(platform::x11::startX11GlobalEvents());
    token = ak::EventMonitor::addGlobalMonitorForEvents(ak::anyEventMask,
                                                        [this](const ak::Event& e) { seen.push_back(e); });
  }
  void TearDown() override { ak::EventMonitor::removeAll(); }

  // Waits for an event of the type, and gives the last one.
  std::optional<ak::Event> waitFor(ak::EventType type, double seconds = 20) {
    std::optional<ak::Event> found;
    runUntil(
        [&] {
          for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->type == type) {
              found = *it;
              return true;
            }
          return false;
        },
        seconds);
    return found;
  }

  TempDir dir;
  std::optional<ak::MonitorToken> token;
  std::vector<ak::Event> seen;
};

// Screen coordinates of a root position on the 1440 x 900 screen: y up from its bottom.
platform::foundation::CGPoint screenPoint(int x, int y) { return {static_cast<double>(x), 900.0 - y}; }

TEST_F(GlobalMonitors, PointerButtonsScrollAndKeysOverAnotherApplication) {
  TextWindow other("tessaly-test-other", "text", dir.path() / "other.txt");
  start();
  XInput input;
  input.moveTo(250, 200);
  auto moved = waitFor(ak::EventType::mouseMoved);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->locationInWindow, screenPoint(250, 200));
  EXPECT_EQ(ak::Event::mouseLocation(), screenPoint(250, 200));
  EXPECT_TRUE(moved->window.expired());

  input.click(1);
  auto down = waitFor(ak::EventType::leftMouseDown);
  auto up = waitFor(ak::EventType::leftMouseUp);
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->locationInWindow, screenPoint(250, 200));
  EXPECT_EQ(up->clickCount, 1);

  input.click(3);
  EXPECT_TRUE(waitFor(ak::EventType::rightMouseDown));
  EXPECT_TRUE(waitFor(ak::EventType::rightMouseUp));

  XTestFakeButtonEvent(input.display(), 1, True, CurrentTime);
  input.moveTo(260, 210);
  auto dragged = waitFor(ak::EventType::leftMouseDragged);
  ASSERT_TRUE(dragged);
  EXPECT_EQ(dragged->locationInWindow, screenPoint(260, 210));
  EXPECT_EQ(ak::Event::pressedMouseButtons(), 1u);
  XTestFakeButtonEvent(input.display(), 1, False, CurrentTime);
  XSync(input.display(), False);
  ASSERT_TRUE(runUntil([] { return ak::Event::pressedMouseButtons() == 0; }));

  seen.clear();
  input.click(5);
  auto scroll = waitFor(ak::EventType::scrollWheel);
  ASSERT_TRUE(scroll);
  EXPECT_LT(scroll->scrollingDeltaY, 0);
  EXPECT_FALSE(scroll->hasPreciseScrollingDeltas);
  seen.clear();
  input.click(4);
  scroll = waitFor(ak::EventType::scrollWheel);
  ASSERT_TRUE(scroll);
  EXPECT_GT(scroll->scrollingDeltaY, 0);

  input.focus(other.window());
  input.tap("a");
  auto key = waitFor(ak::EventType::keyDown);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyCode, 0);  // the A key
  EXPECT_EQ(key->characters, "");
  EXPECT_EQ(key->charactersIgnoringModifiers, "") << "typed text stays in the server";

  seen.clear();
  input.press("Control_L", true);
  input.tap("v");
  input.press("Control_L", false);
  ASSERT_TRUE(runUntil([&] {
    return std::any_of(seen.begin(), seen.end(),
                       [](const ak::Event& e) { return e.type == ak::EventType::keyDown && e.keyCode == 9; });
  }));
  auto paste = std::find_if(seen.begin(), seen.end(), [](const ak::Event& e) {
    return e.type == ak::EventType::keyDown && e.keyCode == 9;
  });
  EXPECT_EQ(paste->modifierFlags & ak::ModifierFlags::command, ak::ModifierFlags::command);
  EXPECT_EQ(paste->charactersIgnoringModifiers, "v");
}

TEST_F(GlobalMonitors, InputOverOurOwnWindowIsNotGlobal) {
  TextWindow other("tessaly-test-other", "text", dir.path() / "other.txt", false, 100, 100);
  start();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  gtk_window_move(GTK_WINDOW(window), 700, 400);
  gtk_widget_show_all(window);
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window); }));
  XInput input;
  runUntil([] { return false; }, 0.3);

  input.moveTo(800, 500);
  input.click(1);
  input.click(4);
  // Raw events say nothing of where the pointer was: they are placed where it is when read.
  runUntil([] { return false; }, 0.5);
  // Then over the other application, so we know the events above had their chance.
  input.moveTo(200, 200);
  input.click(3);
  ASSERT_TRUE(waitFor(ak::EventType::rightMouseUp));
  for (auto& e : seen) {
    EXPECT_NE(e.type, ak::EventType::leftMouseDown);
    EXPECT_NE(e.type, ak::EventType::scrollWheel);
    EXPECT_LT(e.locationInWindow.x, 700) << "an event over our own window";
  }
  gtk_widget_destroy(window);
}

TEST_F(GlobalMonitors, NothingIsDeliveredToRemovedMonitors) {
  TextWindow other("tessaly-test-other", "text", dir.path() / "other.txt");
  start();
  XInput input;
  ak::EventMonitor::removeMonitor(*token);
  input.moveTo(220, 220);
  input.click(1);
  runUntil([] { return false; }, 0.5);
  EXPECT_TRUE(seen.empty());
}

// Web views pictured off the screen sit among our toplevels as offscreen windows; telling our
// windows from others must not ask them for an X window they don't have (GDK warns each time,
// many times a minute while the pointer moves).
int nativeWindowWarnings = 0;

GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  for (gsize i = 0; i < count; ++i)
    if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0 &&
        std::string_view(static_cast<const char*>(fields[i].value)).find("not a native X11 window") !=
            std::string_view::npos)
      ++nativeWindowWarnings;
  return g_log_writer_default(level, fields, count, data);
}

TEST_F(GlobalMonitors, OffscreenWindowsOfOursAreNotAskedForAnXWindow) {
  g_log_set_writer_func(countingWriter, nullptr, nullptr);
  TextWindow other("tessaly-test-other", "text", dir.path() / "other.txt");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* offscreen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(offscreen), 200, 100);
  gtk_widget_show_all(offscreen);
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_realized(offscreen); }));
  start();
  XInput input;
  nativeWindowWarnings = 0;
  input.moveTo(240, 210);
  ASSERT_TRUE(waitFor(ak::EventType::mouseMoved));
  input.click(1);
  ASSERT_TRUE(waitFor(ak::EventType::leftMouseUp));
  EXPECT_EQ(nativeWindowWarnings, 0);
  gtk_widget_destroy(offscreen);
}

}  // namespace
