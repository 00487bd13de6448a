// The general pasteboard on a real X server, against other programs that own and read the
// CLIPBOARD selection (xclip).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "platform/sim/Keyboard.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/XDisplay.h"
#include "x11/DisplayHelpers.h"

namespace {

namespace ak = platform::appkit;
using tessaly::testing::runUntil;

const char* const kKeeper = TESSALY_TEST_BUNDLE "/Contents/MacOS/tessaly-clipboard-keeper";
const char* const kOwner = TESSALY_BINARY_DIR "/tools/selection-owner/selection-owner";

// The other application the user copied from: a small GTK program that owns a selection with a
// text or a picture, ended by its pid when the object goes.
struct GtkOwner {
  pid_t pid = -1;
  GtkOwner(const std::string& selection, const std::string& kind, const std::string& what) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(kOwner, kOwner, selection.c_str(), kind.c_str(), what.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    char buffer[16] = {};
    ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    close(out[0]);
    if (n <= 0 || std::string(buffer) != "ready\n") stop();
  }
  ~GtkOwner() { stop(); }
  explicit operator bool() const { return pid > 0; }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Runs xclip with the arguments and the input; gives what it printed. Owning xclip processes
// stay (they serve the selection until another program takes it) and are ended by their pid.
struct Xclip {
  std::vector<pid_t> owners;
  ~Xclip() {
    for (pid_t pid : owners) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  // Takes the clipboard (or another selection) with `data` under `type`.
  void own(const std::string& data, const std::string& type = "UTF8_STRING",
           const std::string& selection = "clipboard") {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      execlp("xclip", "xclip", "-quiet", "-selection", selection.c_str(), "-t", type.c_str(), "-i", nullptr);
      _exit(127);
    }
    close(in[0]);
    ASSERT_EQ(write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(in[1]);
    owners.push_back(pid);
  }

  // What another program reads under the target.
  static std::optional<std::string> read(const std::string& target,
                                         const std::string& selection = "clipboard") {
    std::string command = "xclip -selection " + selection + " -o -t '" + target + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (status != 0) return std::nullopt;
    return out;
  }
};

// A board of ours for the selection, served on by the keeper. Right after a case's programs
// end, Xvfb now and then refuses a new connection for a moment.
std::shared_ptr<ak::Pasteboard> boardFor(const std::string& selection) {
  auto board = platform::x11::makeX11Pasteboard(selection, kKeeper);
  for (int tries = 1; !board && tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    board = platform::x11::makeX11Pasteboard(selection, kKeeper);
  }
  return board;
}

// The formats another program is offered (the MIME-named targets), as xclip lists them.
std::set<std::string> offeredTargets(const std::string& selection = "clipboard") {
  std::set<std::string> out;
  auto list = Xclip::read("TARGETS", selection).value_or("");
  std::size_t at = 0;
  while (at < list.size()) {
    auto end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    if (end > at && list.find('/', at) < end) out.insert(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(X11Pasteboard, ReadsAnotherProgramsTextAndHTMLAndCountsItsTakingOver) {
  auto board = boardFor("CLIPBOARD");
  ASSERT_TRUE(board);
  Xclip xclip;
  auto before = board->changeCount();
  xclip.own("caf\xc3\xa9 from elsewhere");
  ASSERT_TRUE(runUntil([&] { return board->changeCount() != before; }));
  ASSERT_TRUE(runUntil([&] { return board->stringForType(ak::NSPasteboardTypeString).has_value(); }));
  EXPECT_EQ(board->stringForType(ak::NSPasteboardTypeString), u"caf\u00e9 from elsewhere");
  EXPECT_FALSE(board->dataForType(ak::NSPasteboardTypeHTML));

  auto plain = board->changeCount();
  xclip.own("<b>bold</b> words", "text/html");
  ASSERT_TRUE(runUntil([&] { return board->changeCount() != plain; }));
  ASSERT_TRUE(runUntil([&] { return board->dataForType(ak::NSPasteboardTypeHTML).has_value(); }));
  EXPECT_EQ(board->dataForType(ak::NSPasteboardTypeHTML), "<b>bold</b> words");
  auto items = board->pasteboardItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->dataForType(ak::NSPasteboardTypeHTML), "<b>bold</b> words");
}

TEST(X11Pasteboard, OurContentIsReadByOthersAndStaysOursUntilAnotherTakesIt) {
  auto board = boardFor("CLIPBOARD");
  ASSERT_TRUE(board);
  auto count = board->clearContents();
  board->setData("<i>ours</i>", ak::NSPasteboardTypeHTML);
  board->setString(u"ours \u00fc", ak::NSPasteboardTypeString);
  EXPECT_EQ(board->changeCount(), count);

  // Another program reads it while this thread waits, the main loop not running.
  EXPECT_EQ(Xclip::read("UTF8_STRING"), "ours \xc3\xbc");
  EXPECT_EQ(Xclip::read("text/html"), "<i>ours</i>");
  EXPECT_EQ(Xclip::read("STRING"), "ours \xfc");
  auto targets = Xclip::read("TARGETS").value_or("");
  EXPECT_NE(targets.find("text/html"), std::string::npos);
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos);
  // Our own reads come back at once, from any thread.
  std::optional<std::u16string> fromThread;
  std::thread([&] { fromThread = board->stringForType(ak::NSPasteboardTypeString); }).join();
  EXPECT_EQ(fromThread, u"ours \u00fc");
  EXPECT_EQ(board->changeCount(), count);

  Xclip xclip;
  xclip.own("theirs");
  ASSERT_TRUE(runUntil([&] { return board->changeCount() != count; }));
  EXPECT_EQ(board->stringForType(ak::NSPasteboardTypeString), u"theirs");
}

TEST(X11Pasteboard, SavedContentOfAnotherProgramComesBackWholeAfterOurs) {
  auto board = boardFor("CLIPBOARD");
  ASSERT_TRUE(board);
  Xclip xclip;
  // Large enough to go in pieces both ways.
  std::string image(300 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  auto before = board->changeCount();
  xclip.own(image, "image/png");
  ASSERT_TRUE(runUntil([&] { return board->changeCount() != before; }));

  std::vector<std::shared_ptr<ak::PasteboardItem>> saved;
  ASSERT_TRUE(runUntil([&] {
    saved = board->pasteboardItems();
    return !saved.empty();
  }));
  ASSERT_EQ(saved[0]->dataForType("image/png"), image);

  board->clearContents();
  board->setString(u"a fix", ak::NSPasteboardTypeString);
  EXPECT_EQ(Xclip::read("UTF8_STRING"), "a fix");

  board->clearContents();
  board->writeObjects(saved);
  EXPECT_EQ(Xclip::read("image/png"), image);
  EXPECT_FALSE(Xclip::read("UTF8_STRING"));
}

// A clipboard manager as the desktop runs one: asked to save, it reads the clipboard's text.
TEST(X11Pasteboard, OurContentIsHandedToTheClipboardManagerWhenTheBoardGoes) {
  // Right after the previous case's programs end, Xvfb now and then refuses a new connection
  // for a moment.
  auto connection = platform::x11::openDisplay();
  for (int tries = 1; !connection && tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection = platform::x11::openDisplay();
  }
  ASSERT_TRUE(connection);
  Display* d = connection.get();
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  XSetSelectionOwner(d, manager, window, CurrentTime);
  XSync(d, False);
  ASSERT_EQ(XGetSelectionOwner(d, manager), window);

  std::optional<std::string> kept;
  std::thread managing([&] {
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom property = XInternAtom(d, "KEPT", False);
    // Bounded, so a board that never asks fails the test rather than hanging it.
    auto next = [&](XEvent& e) {
      for (int i = 0; i < 2000; ++i) {
        if (XPending(d) > 0) {
          XNextEvent(d, &e);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    for (;;) {
      XEvent e;
      if (!next(e)) return;
      if (e.type != SelectionRequest) continue;
      XSelectionRequestEvent request = e.xselectionrequest;
      XConvertSelection(d, clipboard, XInternAtom(d, "UTF8_STRING", False), property, window, CurrentTime);
      do
        if (!next(e)) return;
      while (e.type != SelectionNotify);
      if (e.xselection.property != None) kept = platform::x11::bytes(d, window, property);
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.property = request.property;
      reply.time = request.time;
      XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
      return;
    }
  });
  auto board = platform::x11::makeX11Pasteboard();
  board->clearContents();
  board->setString(u"keep this", ak::NSPasteboardTypeString);
  board.reset();
  managing.join();
  EXPECT_EQ(kept, "keep this");
}

TEST(X11Pasteboard, ACopyInOneOfOurOwnWindowsIsReadOnTheMainThreadAtOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto board = platform::x11::makeX11Pasteboard();
  auto before = board->changeCount();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "copied in our window", -1);
  ASSERT_TRUE(runUntil([&] { return board->changeCount() != before; }));
  // The main loop is not running while this reads: the toolkit's owner cannot be asked through
  // the server, and need not be.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(board->stringForType(ak::NSPasteboardTypeString), u"copied in our window");
  auto items = board->pasteboardItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->stringForType(ak::NSPasteboardTypeString), u"copied in our window");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no reply time-out";
}

// What the user had copied is given back after our paste and stays served when we end: after
// a quit, a restart or a crash, with no clipboard manager, another program still reads it.
TEST(UsersClipboard, WhatIsGivenBackOutlivesUs) {
  struct Case {
    const char* name;
    std::string selection;
    bool gtk;
  } cases[] = {
      {"the clipboard, copied in a GTK program", "CLIPBOARD", true},
      {"the clipboard, copied with xclip", "CLIPBOARD", false},
      {"the primary selection, copied in a GTK program", "PRIMARY", true},
  };
  for (auto& c : cases) {
    std::string lower = c.selection == "CLIPBOARD" ? "clipboard" : "primary";
    const std::string copied = "what the user copied \xc3\xa9";
    Xclip xclip;
    std::optional<GtkOwner> gtk;
    auto board = boardFor(c.selection);
    ASSERT_TRUE(board);
    auto count = board->changeCount();
    if (c.gtk) {
      gtk.emplace(c.selection, "text", copied);
      ASSERT_TRUE(*gtk) << c.name;
    } else {
      xclip.own(copied, "UTF8_STRING", lower);
    }
    ASSERT_TRUE(runUntil([&] { return board->changeCount() != count; })) << c.name;
    auto saved = board->savedItems(2);
    ASSERT_TRUE(saved && !saved->empty()) << c.name;

    // Our paste, then the user's content back.
    board->clearContents();
    board->setString(u"a fix", ak::NSPasteboardTypeString);
    EXPECT_EQ(Xclip::read("UTF8_STRING", lower), "a fix") << c.name;
    EXPECT_TRUE(board->restoreItems(*saved)) << c.name;
    EXPECT_EQ(Xclip::read("UTF8_STRING", lower), copied) << c.name;

    // We end; so does the program the user copied from.
    board.reset();
    gtk.reset();
    EXPECT_EQ(Xclip::read("UTF8_STRING", lower), copied) << c.name;
    EXPECT_EQ(Xclip::read("STRING", lower), "what the user copied \xe9") << c.name;
    // Until another program takes the selection; then the keeper is gone.
    xclip.own("copied later", "UTF8_STRING", lower);
    EXPECT_TRUE(runUntil([&] { return Xclip::read("UTF8_STRING", lower) == "copied later"; })) << c.name;
  }
}

// A fix written by a paste into an application (of the simulated desktop) over the real
// clipboard, while a GTK program has a picture on it: a small one comes back with every format
// the program could give, byte for byte; a 6000x4000 one cannot be saved in time, so nothing is
// pasted, the program keeps its clipboard, and the wait is bounded.
TEST(UsersClipboard, APictureIsKeptWholeOrThePasteIsNotMade) {
  for (const char* size : {"320x200", "6000x4000"}) {
    auto board = boardFor("CLIPBOARD");
    ASSERT_TRUE(board);
    ak::Pasteboard::setGeneral(board);
    GtkOwner gtk("CLIPBOARD", "image", size);
    ASSERT_TRUE(gtk) << size;
    auto offered = offeredTargets();
    ASSERT_TRUE(offered.count("image/png")) << size;
    // What the program can give (it offers icon formats it cannot write at large sizes), by
    // size and digest.
    auto formats = [&] {
      std::map<std::string, std::pair<std::size_t, std::size_t>> out;
      for (auto& t : offered)
        if (auto bytes = Xclip::read(t)) out[t] = {bytes->size(), std::hash<std::string>{}(*bytes)};
      return out;
    };
    auto before = formats();

    platform::sim::ScopedDesktop desktop;
    auto f = tessaly::testing::makePlainTextArea(*desktop, u"the cat sat");
    platform::sim::addEditMenu(f.app);
    // The application ignores direct writes: the fix goes by the clipboard.
    f.field->setSetHook(
        [](std::string_view name, const platform::ax::Value&) -> std::optional<platform::ax::AXError> {
          if (name == "AXSelectedText") return platform::ax::kAXErrorSuccess;
          return std::nullopt;
        });
    auto field = f.focusedField();
    // The program is done handing its picture to xclip, as it is when a person goes on to fix
    // a word.
    ASSERT_TRUE(runUntil([&] { return offeredTargets() == offered; }, 60)) << size;
    auto start = std::chrono::steady_clock::now();
    auto result = field->replace({4, 3}, u"cat", u"dog");
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The save is bounded (2 s), the wait for the paste too (1.5 s).
    EXPECT_LT(took, 4.5) << size;
    if (result == tessaly::WriteResult::paste) {
      EXPECT_EQ(f.store->text(), u"the dog sat") << size;
      // Given back: every format the program could give, byte for byte.
      EXPECT_TRUE(runUntil([&] { return offeredTargets().count("image/png") > 0; }, 30)) << size;
      gtk.stop();
      EXPECT_EQ(formats(), before) << size;
    } else {
      EXPECT_EQ(result, tessaly::WriteResult::failed) << size;
      EXPECT_EQ(f.store->text(), u"the cat sat") << size;
      EXPECT_TRUE(platform::sim::pastes(f.app).empty()) << size;
      // Never taken: the program still has its clipboard.
      EXPECT_EQ(offeredTargets(), offered) << size;
      EXPECT_EQ(formats(), before) << size;
    }
    // A picture of a few hundred pixels always fits.
    if (std::string(size) == "320x200") EXPECT_EQ(result, tessaly::WriteResult::paste);
    ak::Pasteboard::setGeneral(nullptr);
    Xclip xclip;
    xclip.own("done");
    runUntil([&] { return Xclip::read("UTF8_STRING") == "done"; });
  }
}

}  // namespace
