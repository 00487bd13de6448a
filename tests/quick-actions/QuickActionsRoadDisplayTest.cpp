// The road of one quick action as a person takes it, on the real WebKit under X: the bundle's
// quick-actions page over a selection in a field of the simulated desktop draws its pill there
// (read back from the screen), the pointer (XTest) opens the card and picks an action, the
// extension's background script asks the stand-in model server on 127.0.0.1, and Replace
// writes the answer into the field. The panel covers the screen, yet a click beside the pill
// lands in the window below it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <fcntl.h>
#include <cmath>
#include <cstdlib>

#include <fstream>
#include <functional>

#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/Helpers.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/EventMonitor.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "quick-actions/PageValue.h"
#include "quick-actions/QuickActionsController.h"
#include "server/ServerFixture.h"
#include "support/TempHome.h"

// Xlib last: its macros (None, Bool, Status, True, False) would rename what stands above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace tessaly::testing {
namespace {

namespace ak = platform::appkit;

// A window of "another application" under the panel, where the simulated field lies: it
// counts the clicks that reach it.
class WindowBelow {
 public:
  explicit WindowBelow(GdkRectangle at) {
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
    gtk_widget_set_size_request(window_, at.width, at.height);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                       static_cast<WindowBelow*>(self)->clicks.push_back({e->x_root, e->y_root});
                       return FALSE;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  ~WindowBelow() { gtk_widget_destroy(window_); }
  bool mapped() const { return gtk_widget_get_mapped(window_); }
  std::vector<std::pair<double, double>> clicks;

 private:
  GtkWidget* window_;
};

// The pill's colour, as the page's style gives it.
bool pillColour(const guchar* p) {
  return std::abs(p[0] - 0x1f) < 12 && std::abs(p[1] - 0x6f) < 12 && std::abs(p[2] - 0xeb) < 12;
}

class QuickActionsRoadDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pf::UserDefaults::resetStandard();
    ak::EventMonitor::removeAll();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ASSERT_TRUE(display);
    startModel();
  }
  void TearDown() override {
    if (qa) qa->stop();
    if (runtime) runtime->stop();
    qa.reset();
    checker.reset();
    runtime.reset();
    endHelper(modelPid);
    unsetenv("TESSALY_MODEL_SERVER_PORT");
    ak::EventMonitor::removeAll();
    pf::UserDefaults::resetStandard();
  }

  // The stand-in llama-server on a port of its own, loaded at once.
  void startModel() {
    int port = freePort();
    ASSERT_GT(port, 0);
    auto model = home.path() / "model.gguf";
    std::ofstream(model) << "GGUF stand-in weights";
    setenv("TESSALY_MODEL_SERVER_PORT", std::to_string(port).c_str(), 1);
    setenv("LLAMA_STANDIN_LOAD_SECONDS", "0", 1);
    standinLog = home.path() / "standin.log";
    HelperOptions options;
    options.output = standinLog;
    modelPid = startHelper({standinProgram().string(), "-m", model.string(), "--port", std::to_string(port)},
                           options);
    ASSERT_GT(modelPid, 0);
    unsetenv("LLAMA_STANDIN_LOAD_SECONDS");
    ASSERT_TRUE(listening(port));
  }

  void startRuntime() {
    runtime = ExtensionRuntime::make(true, false, log);
    engine = std::make_shared<EveryAppEngine>(false, log);
    checker = EveryAppChecker::make(runtime, log);
    ASSERT_TRUE(checker);
    runtime->start();
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return runtime->ready(); }, 60)) << joined();
  }
  void startQuickActions() {
    qa = QuickActionsController::make(runtime, engine, checker, log);
    ASSERT_TRUE(qa) << joined();
    ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->loaded; }, 60)) << joined();
  }

  // A text area of the simulated desktop, the engine's field, with this selection.
  SimField focusedField(std::u16string text, CFRange selection) {
    auto f = makePlainTextArea(*desktop, std::move(text));
    f.store->setSelection(selection);
    engine->field = f.focusedField();
    engine->currentTier = FieldTier::positions;
    return f;
  }

  std::string joined() const {
    std::string out;
    for (const auto& l : *lines) out += l + "\n";
    return out;
  }

  // A value the page computes, as JSON text.
  std::optional<pf::Value> page(const std::string& expression) {
    return pageValue(*qa->webView->webView(), "(() => " + expression + ")()");
  }
  // The model's answer once the card shows it (the model may take a while), or none.
  std::optional<std::string> answerShown() {
    std::optional<pf::Value> shown;
    pf::MainLoop::runUntil(
        [&] {
          shown = page("(document.querySelector('.qa-answer') || {}).textContent || null");
          return shown && shown->asString();
        },
        60);
    if (!shown || !shown->asString()) return std::nullopt;
    return *shown->asString();
  }
  // The middle of the first element the selector finds, in page (and so screen) pixels.
  std::optional<std::pair<int, int>> middleOf(const std::string& selector) {
    auto r = page("{const e = document.querySelector('" + selector +
                  "'); if (!e || e.hidden) return null; const r = e.getBoundingClientRect();"
                  " return r.width > 0 ? {x: r.left + r.width / 2, y: r.top + r.height / 2} : null; }");
    if (!r || !r->number("x")) return std::nullopt;
    return std::make_pair(static_cast<int>(*r->number("x")), static_cast<int>(*r->number("y")));
  }

  // The pointer moves as a person moves it. The panel hears moves over itself; moves over
  // other applications come to the global monitors, here handed over as the desktop would.
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XFlush(display);
    double height = ak::Screen::screens().front().frame.height();
    pf::CGPoint at{static_cast<double>(x), height - y};
    pf::MainLoop::runUntil([] { return false; }, 0.1);
    ak::Event::setMouseLocation(at);
    ak::EventMonitor::deliverGlobal(ak::Event::mouse(ak::EventType::mouseMoved, at));
  }
  void click() {
    XTestFakeButtonEvent(display, 1, 1, 0);
    XTestFakeButtonEvent(display, 1, 0, 0);
    XFlush(display);
  }
  // Moves onto the point and waits until the panel takes the click there (or lets it through).
  bool hover(int x, int y, bool catches) {
    moveTo(x, y);
    return pf::MainLoop::runUntil([&] { return qa->panel->ignoresMouseEvents() != catches; }, 10);
  }

  // The bounding box of the pill's colour on the screen within a region, or none.
  std::optional<GdkRectangle> pillOnScreen(GdkRectangle region) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), region.x, region.y,
                                                 region.width, region.height);
    if (!shot) return std::nullopt;
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    for (int y = 0; y < region.height; ++y)
      for (int x = 0; x < region.width; ++x)
        if (pillColour(pixels + y * stride + x * channels)) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    g_object_unref(shot);
    if (x1 < 0 || (x1 - x0) * (y1 - y0) < 100) return std::nullopt;
    return GdkRectangle{region.x + x0, region.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  }

  TempHome home;
  platform::sim::ScopedDesktop desktop;
  Display* display = nullptr;
  pid_t modelPid = -1;
  std::filesystem::path standinLog;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::function<void(const std::string&)> log = [lines = lines](const std::string& line) {
    lines->push_back(line);
  };
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppEngine> engine;
  std::shared_ptr<EveryAppChecker> checker;
  std::shared_ptr<QuickActionsController> qa;
};

TEST_F(QuickActionsRoadDisplayTest, ASelectionIsRewrittenFromThePill) {
  ASSERT_NO_FATAL_FAILURE(startRuntime());

  // The other application: its window where the simulated field lies, the sentence selected.
  WindowBelow below({100, 130, 600, 370});
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return below.mapped(); }, 10));
  auto notes = focusedField(u"They was late. It rained.", {0, 14});
  // What the user copied before stays theirs.
  auto clipboard = ak::Pasteboard::general();
  clipboard->clearContents();
  clipboard->setString(u"the user's own clip", ak::NSPasteboardTypeString);

  ASSERT_NO_FATAL_FAILURE(startQuickActions());
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->shown; }, 60)) << joined();

  // The pill on the screen, just below the end of the selection (104 to 216 across, 134 to
  // 150 down).
  std::optional<GdkRectangle> pill;
  ASSERT_TRUE(pf::MainLoop::runUntil(
      [&] {
        return (pill = pillOnScreen({0, 0, 700, 400})).has_value();
      },
      20));
  EXPECT_GE(pill->y, 150);
  EXPECT_LE(pill->y, 165);
  EXPECT_GE(pill->x + pill->width, 180);
  EXPECT_LE(pill->x, 230);
  int pillX = pill->x + pill->width / 2, pillY = pill->y + pill->height / 2;

  // Over the pill the panel takes the click; beside it the click goes to the window below.
  ASSERT_TRUE(hover(pillX, pillY, true));
  ASSERT_TRUE(hover(500, 400, false));
  click();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !below.clicks.empty(); }, 10));
  EXPECT_EQ(below.clicks.back(), (std::pair<double, double>{500, 400}));
  EXPECT_TRUE(qa->shown);

  // A click on the pill opens the card.
  ASSERT_TRUE(hover(pillX, pillY, true));
  click();
  std::optional<std::pair<int, int>> action;
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return (action = middleOf(".qa-card .qa-action")).has_value(); }, 10));
  auto label = page("document.querySelector('.qa-card .qa-action').textContent");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->asString() ? *label->asString() : "", "Fix grammar and spelling");
  auto clicksBelow = below.clicks.size();

  // The first action: the card shows progress, then the stand-in model's answer.
  ASSERT_TRUE(hover(action->first, action->second, true));
  click();
  auto answer = answerShown();
  ASSERT_TRUE(answer) << joined();
  EXPECT_EQ(*answer, "They were late.");
  EXPECT_NE(readFile(standinLog).find("chat completion"), std::string::npos);

  // Replace writes it into the field, in place of the selection.
  std::optional<std::pair<int, int>> replace;
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return (replace = middleOf(".qa-buttons .qa-main")).has_value(); }, 10));
  ASSERT_TRUE(hover(replace->first, replace->second, true));
  click();
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return notes.store->text() == u"They were late. It rained."; }, 20))
      << joined();
  // The card closes and the panel lets everything through again.
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->shown; }, 10));
  EXPECT_TRUE(qa->panel->ignoresMouseEvents());
  EXPECT_EQ(below.clicks.size(), clicksBelow);
  pf::MainLoop::runUntil([] { return false; }, 1.0);
  EXPECT_EQ(clipboard->stringForType(ak::NSPasteboardTypeString), std::u16string(u"the user's own clip"));
}

TEST_F(QuickActionsRoadDisplayTest, AnEmptyFieldIsWrittenFromAPrompt) {
  ASSERT_NO_FATAL_FAILURE(startRuntime());
  auto notes = focusedField(u"", {0, 0});
  ASSERT_NO_FATAL_FAILURE(startQuickActions());

  // A caret alone shows nothing; a click into the empty field is offered a prompt.
  pf::MainLoop::runUntil([] { return false; }, 0.5);
  EXPECT_FALSE(qa->shown);
  qa->offerBlank("empty");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->shown; }, 10)) << joined();
  EXPECT_EQ(page("document.querySelector('.qa-pill').textContent"), pf::Value("Write"));
  EXPECT_FALSE(qa->focusCard);

  // The card's text box takes the keyboard, and only the text box.
  page("(document.querySelector('.qa-pill').click(), 0)");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->focusCard; }, 10));
  EXPECT_TRUE(qa->panel->allowsKey);
  page("(document.querySelector('.qa-prompt').blur(), 0)");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->focusCard; }, 10));
  page("(document.querySelector('.qa-prompt').focus(), 0)");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->focusCard; }, 10));

  // Asking gives the keyboard back; the answer is shown as text, markup and all.
  page(
      "(document.querySelector('.qa-prompt').value = 'a note <b>we was</b> here',"
      " document.querySelector('.qa-row .qa-main').click(), 0)");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->focusCard; }, 10));
  auto answer = answerShown();
  ASSERT_TRUE(answer) << joined();
  EXPECT_EQ(*answer, "A note <b>we were</b> here");
  EXPECT_EQ(page("document.querySelector('.qa-answer').childElementCount"), pf::Value(0));
  // An empty field has nothing to replace.
  EXPECT_EQ(page("[...document.querySelectorAll('.qa-buttons button')].map((b) => b.textContent)"),
            pf::Value(pf::Array{pf::Value("Insert"), pf::Value("Back")}));

  page("(document.querySelector('.qa-buttons .qa-main').click(), 0)");
  ASSERT_TRUE(
      pf::MainLoop::runUntil([&] { return notes.store->text() == u"A note <b>we were</b> here"; }, 20))
      << joined();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->shown; }, 10));

  // Escape closes what is open.
  qa->offerBlank("empty");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->shown; }, 10));
  page("(document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), 0)");
  EXPECT_TRUE(pf::MainLoop::runUntil([&] { return !qa->shown; }, 10));
}

TEST_F(QuickActionsRoadDisplayTest, APastedTextIsImprovedInPlace) {
  ASSERT_NO_FATAL_FAILURE(startRuntime());
  auto chat = focusedField(u"Hi. we was there.", {17, 0});
  ASSERT_NO_FATAL_FAILURE(startQuickActions());

  // "we was there." was pasted after "Hi. ": the caret stands after it.
  qa->offerPaste(chat.app->pid(), u"Hi. ");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return qa->shown; }, 10)) << joined();
  EXPECT_EQ(page("document.querySelector('.qa-pill').textContent"), pf::Value("Improve"));
  page("(document.querySelector('.qa-pill').click(), 0)");
  EXPECT_EQ(page("[...document.querySelectorAll('.qa-action')].map((b) => b.textContent)"),
            pf::Value(pf::Array{pf::Value("Fix grammar and spelling"), pf::Value("Rewrite more clearly"),
                                pf::Value("Make it shorter")}));
  EXPECT_FALSE(qa->focusCard);

  page("(document.querySelector('.qa-action').click(), 0)");
  auto answer = answerShown();
  ASSERT_TRUE(answer) << joined();
  EXPECT_EQ(*answer, "We were there.");
  // Replace puts it in place of what was pasted, and nothing else.
  page("(document.querySelector('.qa-buttons .qa-main').click(), 0)");
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return chat.store->text() == u"Hi. We were there."; }, 20))
      << joined();
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !qa->shown; }, 10));
}

}  // namespace
}  // namespace tessaly::testing
