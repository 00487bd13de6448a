// Probe diagnostics: the shared repeat filter, the field line and its signature, the document,
// scroll and lines lines, and the two element summaries.
#include <gtest/gtest.h>

#include "every-app/EngineHarness.h"
#include "platform/ax/Accessibility.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace ax = platform::ax;
using platform::sim::Answer;

// A text of `lines` lines of 24 characters and a line feed each.
std::u16string document(int lines) {
  std::u16string text;
  // Each line takes 25 units with its line feed, so 40 lines make exactly 1000 characters, the
  // length at which a plain TextEdit text counts as a document in these tests. The letter changes
  // from line to line and repeats after 26.
  for (int i = 0; i < lines; ++i) text += std::u16string(24, u'a' + static_cast<char16_t>(i % 26)) + u"\n";
  return text;
}

// Fixture for the probe lines. Tests put a field in place with `take`, then either call `rate` for
// an immediate second look or advance the clock to let the once-a-second poll run.
struct Probes : EngineHarness {
  // Follows the field's application with its field focused.
  void take(const SimField& f) {
    // Focus is set and its notifications are drained before following, so the engine finds the
    // field already focused when it takes up the application.
    f.app->setFocused(f.field);
    clock->runPending();
    follow(f.app);
    clock->runPending();  // the lines walk reads on turns of its own
  }
  void rate() { engine->fieldChanged(); }

  // A long document in a scroll area whose vertical bar stands at `value`.
  struct ScrolledDocument {
    // Keeps the scroll area and bar beside the field, so a test can move or detach the bar while
    // the document is being watched.
    SimField f;
    std::shared_ptr<platform::sim::Element> scroll, bar;
  };
  ScrolledDocument scrolledDocument(int lines, double value) {
    ScrolledDocument d{makePlainTextArea(*desktop, document(lines), "com.apple.TextEdit"), nullptr, nullptr};
    d.scroll = d.f.field->parent();
    d.bar = d.scroll->makeChild("AXScrollBar");
    d.bar->set("AXValue", Value(value));
    // Being a child is not enough for the probe to find the bar: it goes through this attribute.
    // Tests later remove the attribute alone, leaving the child in place, to get "no scroll bar".
    d.scroll->set("AXVerticalScrollBar", Value(d.bar->handle()));
    return d;
  }
};

// The filter compares with the last line written, not with all earlier ones, so the second "a" is
// dropped but the one after "b" passes. An engine with probing off neither writes nor remembers a
// line.
TEST_F(Probes, FilterIsSharedAndProbeOffWritesNothing) {
  engine->writeProbe("a");
  engine->writeProbe("a");
  engine->writeProbe("b");
  engine->writeProbe("a");
  EXPECT_EQ(lines, (std::vector<std::string>{"[probe] a", "[probe] b", "[probe] a"}));
  EXPECT_EQ(engine->lastProbeLine, "a");
  auto quiet = makeEngine(false);
  lines.clear();
  quiet->writeProbe("c");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(quiet->lastProbeLine, "");
}

// A line feed in a foreign name becomes a visible backslash and n, so one probe stays one log line
// and cannot look like two.
TEST_F(Probes, ControlCharactersOfOtherApplicationsAreEscaped) {
  engine->writeProbe("com.example\nforged line");
  EXPECT_EQ(lines, std::vector<std::string>{"[probe] com.example\\nforged line"});
}

TEST_F(Probes, FieldLine) {
  auto f = makePlainTextArea(*desktop, u"hello world!", "com.example.notes");
  // The version in the line comes from this bundle. Fields of applications without one show a
  // question mark in the same place, as the following tests expect.
  platform::sim::setBundleURL(*f.app, makeBundle(scratch.path() / "Notes.app", "2.4"));
  // The caret stands at the end of the twelve characters: a selection of length zero, shown as
  // 12+0 with a dash for the selected text.
  f.store->setSelection({12, 0});
  take(f);
  EXPECT_EQ(countLines("com.example.notes "), 1u);
  EXPECT_TRUE(
      hasProbe("com.example.notes 2.4 | role AXTextArea/- | text readable (12 chars) | selection 12+0 | "
               "selected text - | writable: value true, selected text true, range true | frame 600x370 | "
               "positions 3/3 | tier 1 (best 1) | read 0 ms"))
      << lastProbe();
}

// A field line is repeated when the described state changes in kind, not with each keystroke.
// Growing from 11 to 20 characters writes nothing; a selection, a read error and the return to a
// bare caret each write a line.
TEST_F(Probes, FieldLineIsWrittenWhenItsSignatureChanges) {
  auto f = makePlainTextArea(*desktop, u"hello world", "com.example.notes");
  take(f);
  auto fieldLines = [&] { return countLines("com.example.notes ?"); };
  EXPECT_EQ(fieldLines(), 1u);
  rate();
  EXPECT_EQ(fieldLines(), 1u);  // unchanged
  f.store->replace({11, 0}, u" and more");
  rate();
  EXPECT_EQ(fieldLines(), 1u);  // only the length changed
  f.store->setSelection({0, 5});
  rate();
  EXPECT_EQ(fieldLines(), 2u);
  EXPECT_NE(lastProbe().find("| selection 0+5 | selected text readable (5) |"), std::string::npos)
      << lastProbe();
  // The fault covers plain reads of the selected text alone, so the selection range still answers
  // and just that part of the line turns into an error.
  platform::sim::Fault noSelectedText;
  noSelectedText.op = platform::sim::Op::get;
  noSelectedText.name = "AXSelectedText";
  noSelectedText.error = ax::kAXErrorCannotComplete;
  desktop->addFault(noSelectedText);
  rate();
  EXPECT_EQ(fieldLines(), 3u);
  EXPECT_NE(lastProbe().find("| selected text error -25204 |"), std::string::npos) << lastProbe();
  desktop->clearFaults();

  // After an application switch the same field writes its line again.
  f.store->setSelection({0, 0});
  rate();
  EXPECT_EQ(fieldLines(), 4u);
  // Leaving the application clears the remembered signature, so the fifth line appears although
  // the field is in the same state as before.
  follow(desktop->addApplication("com.apple.Terminal"));
  take(f);
  EXPECT_EQ(fieldLines(), 5u);
}

TEST_F(Probes, UnreadableTextShowsTheErrorOfAFreshRead) {
  auto f = makePlainTextArea(*desktop, u"hello world", "com.example.notes");
  // Returning no value from the hook lets the simulated field answer as usual. Just the text
  // fails, so role and selection stay readable and the line carries the error number in place of
  // the length.
  f.field->setGetHook([](std::string_view n) -> std::optional<Answer> {
    if (n == "AXValue") return Answer::failure(ax::kAXErrorCannotComplete);
    return std::nullopt;
  });
  take(f);
  EXPECT_NE(lastProbe().find("com.example.notes ? | role AXTextArea/- | text error -25204 | selection 0+0 |"),
            std::string::npos)
      << lastProbe();
  EXPECT_NE(engine->lastSignature.find("com.example.notes AXTextArea false true - "), std::string::npos)
      << engine->lastSignature;
}

TEST_F(Probes, MarkerFieldWithoutSelection) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"web text"}});
  // Takes away the marker selection while leaving the text readable, which must show as "selection
  // none", unlike a caret, which has a position and length zero.
  f.field->setGetHook([](std::string_view n) -> std::optional<Answer> {
    if (n == "AXSelectedTextMarkerRange") return Answer::failure(ax::kAXErrorNoValue);
    return std::nullopt;
  });
  auto field = f.focusedField();
  ASSERT_TRUE(field->markers);
  // Calls the probe directly with a made-up check result, so the line's last parts are known: the
  // reason text appears under positions, selectionOnly prints as tier 3, and the last argument is
  // the read time in milliseconds.
  engine->probeField(*field, TierCheck{FieldTier::selectionOnly, "no selection range", true}, 3);
  EXPECT_NE(
      lastProbe().find(" | role AXTextArea/- (text markers) | text readable (8 chars) | selection none | "
                       "selected text - |"),
      std::string::npos)
      << lastProbe();
  EXPECT_NE(lastProbe().find(" | positions no selection range | tier 3 (best -) | read 3 ms"),
            std::string::npos)
      << lastProbe();
}

TEST_F(Probes, DocumentAndLinesLines) {
  auto f = makePlainTextArea(*desktop, document(40), "com.apple.TextEdit");
  take(f);
  std::string documentLine;
  // The prefix excludes the "document lines" and "document scroll" lines, because there the
  // application name does not follow the first word directly.
  for (auto& l : probes())
    if (l.rfind("document com.apple.TextEdit", 0) == 0) documentLine = l;
  // The comparison stops before the child summary and the long attribute lists. Those are checked
  // below by their beginnings, so a new attribute in the simulation does not break this test.
  EXPECT_EQ(
      documentLine.substr(0, documentLine.find(" | inside ")),
      "document com.apple.TextEdit | role AXTextArea/- | text 1000 chars, AXNumberOfCharacters 1000 | "
      "visible 0+1000 | text offset 0 | page breaks 0, vertical tabs 0 | frame 100,130 600x370 | around "
      "AXScrollArea(600x370)<AXWindow(600x400)");
  EXPECT_NE(documentLine.find(" | attributes AXRole,"), std::string::npos);
  EXPECT_NE(documentLine.find(" | parameterized AXStringForRange,AXBoundsForRange,"), std::string::npos);
  EXPECT_TRUE(
      hasProbe("document lines com.apple.TextEdit | 40 lines from char 0 | typical gap 16 | jumps none | "
               "backwards 0"));
  EXPECT_EQ(countLines("tree "), 0u);

  // Once per document element.
  rate();
  // Asking again about the same element adds no second description, unlike the field line, which
  // depends on the state.
  EXPECT_EQ(countLines("document com.apple.TextEdit"), 1u);
}

// 999 characters are one too few for TextEdit, yet ten are enough in Pages, where length does not
// decide. A single line has no neighbour to measure a gap to, so its lines line uses the short
// "lines read" form.
TEST_F(Probes, ShortTextIsNoDocumentButPagesIs) {
  auto notes = makePlainTextArea(*desktop, std::u16string(999, u'x'), "com.apple.TextEdit");
  take(notes);
  EXPECT_EQ(countLines("document "), 0u);
  auto pages = makePlainTextArea(*desktop, u"ten chars.", "com.apple.Pages");
  take(pages);
  EXPECT_EQ(countLines("document com.apple.Pages |"), 1u);
  EXPECT_TRUE(hasProbe("document lines com.apple.Pages | 1 lines read"));
}

TEST_F(Probes, ScrollLineFollowsTheVisibleRange) {
  auto [f, scroll, bar] = scrolledDocument(40, 0.25);
  take(f);
  auto before = probes().size();
  // The first tick only remembers the current scroll state; a line is written when a later tick
  // finds something different.
  clock->advance(1);  // the baseline
  EXPECT_EQ(probes().size(), before);
  clock->advance(1);  // unchanged
  EXPECT_EQ(probes().size(), before);

  f.field->set("AXVisibleCharacterRange", Value(CFRange{500, 500}));
  bar->set("AXValue", Value(0.5));
  clock->advance(1);
  auto p = probes();
  ASSERT_EQ(p.size(), before + 2);
  EXPECT_EQ(
      p[before],
      "document scroll com.apple.TextEdit | visible 500+500 | text 1000 | scroll bar 0.500 | field top 130 h "
      "370");
  EXPECT_EQ(p[before + 1],
            "document lines com.apple.TextEdit | 20 lines from char 500 | typical gap 16 | jumps none | "
            "backwards 0");

  // The scroll area is still known, but it no longer names a bar. That reads "no scroll bar", as
  // opposed to the dash used when the scroll area itself was not found.
  scroll->remove("AXVerticalScrollBar");
  clock->advance(1);
  EXPECT_EQ(probes()[before + 2],
            "document scroll com.apple.TextEdit | visible 500+500 | text 1000 | scroll bar no scroll bar | "
            "field top "
            "130 h 370");
}

// The poll looks at a long document every second for as long as it stays focused: with nothing
// changing, a tick reads the few attributes the scroll line shows and walks no parents, yet a
// scroll bar that moves alone still shows at once.
TEST_F(Probes, UnchangedDocumentCostsFewReadsPerTick) {
  auto [f, scroll, bar] = scrolledDocument(40, 0.25);
  take(f);
  clock->advance(1);  // the baseline
  auto before = probes().size();
  // Counting starts after the baseline tick, because that tick walks up the parents to find the
  // scroll area. Later ticks reuse the result, which is why no parent or role may be requested
  // below.
  desktop->resetRequestCounts();
  constexpr int kTicks = 5;
  for (int k = 0; k < kTicks; ++k) clock->advance(1);
  EXPECT_EQ(probes().size(), before);
  EXPECT_EQ(desktop->requestCount("AXParent"), 0);
  EXPECT_EQ(desktop->requestCount("AXRole"), 0);
  // The focus, then the visible range, the text, the bar and its value, the position and the size.
  EXPECT_LE(desktop->requestCount(), 7 * kTicks);

  struct Step {
    std::function<void()> change;
    std::string line;  // the scroll line the next tick writes; empty: none
  };
  // The steps build on each other, so their order matters. A value of 0.5004 prints as 0.500,
  // equal to the last line, and stays silent; reattaching the bar then shows 0.500 again.
  std::vector<Step> steps = {
      {[&] { bar->set("AXValue", Value(0.5)); },
       "document scroll com.apple.TextEdit | visible 0+1000 | text 1000 | scroll bar 0.500 | field top 130 h "
       "370"},
      {[] {}, ""},
      {[&] { bar->set("AXValue", Value(0.5004)); }, ""},  // the same to three decimals
      {[&] { scroll->remove("AXVerticalScrollBar"); },
       "document scroll com.apple.TextEdit | visible 0+1000 | text 1000 | scroll bar no scroll bar | field "
       "top "
       "130 h 370"},
      {[&] { scroll->set("AXVerticalScrollBar", Value(bar->handle())); },
       "document scroll com.apple.TextEdit | visible 0+1000 | text 1000 | scroll bar 0.500 | field top 130 h "
       "370"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    // Taken after the change and before the tick, so `p[count]` is the first line that this tick
    // wrote.
    auto count = probes().size();
    clock->advance(1);
    auto p = probes();
    if (steps[i].line.empty()) {
      EXPECT_EQ(p.size(), count) << "step " << i << ": " << p.back();
    } else {
      // More lines than one are allowed here; what matters is that the scroll line comes first.
      ASSERT_GT(p.size(), count) << "step " << i;
      EXPECT_EQ(p[count], steps[i].line) << "step " << i;
    }
  }
}

// A walk cut short by a failing request finds nothing for sure, so the next tick walks again;
// another document gets its own scroll area.
TEST_F(Probes, ScrollAreaIsLookedUpAgainAfterAFailedWalkAndForANewDocument) {
  auto f = scrolledDocument(40, 0.25).f;
  take(f);
  // Added after `take`, so the document is already described and just the search for its scroll
  // area fails.
  platform::sim::Fault noParent;
  noParent.op = platform::sim::Op::get;
  noParent.name = "AXParent";
  noParent.error = ax::kAXErrorCannotComplete;
  desktop->addFault(noParent);
  clock->advance(1);  // the baseline, without the scroll area
  desktop->clearFaults();
  // The baseline is remembered but not written, so the engine's own field has to be read here. The
  // dash stands for a scroll area not found, not for a missing bar.
  EXPECT_NE(engine->lastScrollLine.find("| scroll bar - |"), std::string::npos) << engine->lastScrollLine;
  // The walk now succeeds and finds 0.250. This differs from the remembered dash, so a line is
  // written although nothing in the document moved.
  clock->advance(1);
  EXPECT_TRUE(
      hasProbe("document scroll com.apple.TextEdit | visible 0+1000 | text 1000 | scroll bar 0.250 | field "
               "top 130 h 370"))
      << lastProbe();

  // A different bar value tells the two documents apart: a scroll area kept from the first one
  // would still give 0.250.
  auto g = scrolledDocument(50, 0.75).f;
  take(g);
  clock->advance(1);  // the new document's baseline
  EXPECT_NE(engine->lastScrollLine.find("| scroll bar 0.750 |"), std::string::npos) << engine->lastScrollLine;
}

// Five characters in an ordinary application never become a document, so three ticks pass without
// even a baseline being remembered.
TEST_F(Probes, ScrollLineWatchesOnlyTheDescribedDocument) {
  auto f = makePlainTextArea(*desktop, u"short", "com.example.notes");
  take(f);
  clock->advance(3);
  EXPECT_EQ(countLines("document scroll"), 0u);
  EXPECT_TRUE(engine->lastScrollLine.empty());
}

// Lines with chosen tops: line 0 is 23 units long, the others 20, so line 7 starts at 143.
struct Lines : Probes {
  SimField f;
  std::shared_ptr<FocusedField> field;
  std::function<std::optional<double>(std::int64_t line)> top = [](std::int64_t k) {
    return std::optional<double>(18.0 * k + (k >= 7 ? 42 : 0));
  };

  void make(int count) {
    std::u16string text = std::u16string(22, u'a') + u"\n";
    for (int i = 1; i < count; ++i) text += std::u16string(19, u'b') + u"\n";
    f = makePlainTextArea(*desktop, text, "com.apple.TextEdit");
    // The hook looks up `top` at each request, so a test may replace it after `make` and the next
    // walk sees the new positions.
    f.field->setParamHook([this](std::string_view name, const Value& p) -> std::optional<Answer> {
      if (name != "AXBoundsForRange") return std::nullopt;
      auto r = p.range();
      // Turns an offset back into a line number, treating the longer first line apart: offset 143
      // gives 1 + 120 / 20 = 7.
      std::int64_t line = r->location < 23 ? 0 : 1 + (r->location - 23) / 20;
      auto y = top(line);
      if (!y) return Answer::failure(ax::kAXErrorNoValue);
      return Answer::of(Value(CGRectMake(104, 134 + *y, 8, 16)));
    });
    field = f.focusedField();
  }
  // Runs a whole walk: `probeLines` starts it, and the pending turns of the main loop finish it.
  // `within` is the time allowed from now, in seconds of the simulated clock.
  std::string linesLine(std::int64_t from = 0, double within = 1) {
    engine->probeLines(field, from, clock->now() + within);
    clock->runPending();
    return lastProbe();
  }
};

TEST_F(Lines, TypicalGapAndJumps) {
  make(10);
  EXPECT_EQ(
      linesLine(),
      "document lines com.apple.TextEdit | 10 lines from char 0 | typical gap 18 | jumps line 7 at char 143: "
      "+60 | backwards 0");
}

TEST_F(Lines, BackwardsAndTwoRecords) {
  make(10);
  top = [](std::int64_t k) { return std::optional<double>(k == 4 ? 10.0 : 18.0 * k); };
  EXPECT_EQ(
      linesLine(),
      "document lines com.apple.TextEdit | 10 lines from char 0 | typical gap 18 | jumps line 5 at char 103: "
      "+80 | backwards 1");
  // Two lines have a single gap, which is then the typical one itself and cannot be a jump.
  make(2);
  top = [](std::int64_t k) { return std::optional<double>(30.0 * k); };
  EXPECT_EQ(
      linesLine(),
      "document lines com.apple.TextEdit | 2 lines from char 0 | typical gap 30 | jumps none | backwards 0");
}

TEST_F(Lines, StopReasons) {
  make(10);
  top = [](std::int64_t k) { return k == 3 ? std::nullopt : std::optional<double>(18.0 * k); };
  EXPECT_EQ(
      linesLine(),
      "document lines com.apple.TextEdit | 3 lines from char 0 | typical gap 18 | jumps none | backwards 0 | "
      "stopped: bounds error at 63");
  top = [](std::int64_t k) { return k == 1 ? std::nullopt : std::optional<double>(18.0 * k); };
  EXPECT_EQ(linesLine(), "document lines com.apple.TextEdit | 1 lines read | bounds error at 23");

  platform::sim::Fault noLine;
  noLine.name = "AXLineForIndex";
  noLine.error = ax::kAXErrorFailure;
  // The identifier is kept because the fault must be gone before the next case, which tests a
  // failure of the text and not of the line lookup.
  auto id = desktop->addFault(noLine);
  EXPECT_EQ(linesLine(43), "document lines com.apple.TextEdit | 0 lines read | line range error at 43");
  desktop->removeFault(id);

  f.field->setGetHook([](std::string_view n) -> std::optional<Answer> {
    if (n == "AXValue") return Answer::failure(ax::kAXErrorNoValue);
    return std::nullopt;
  });
  // Without a text there is nothing to walk, and the line gives no reason.
  EXPECT_EQ(linesLine(), "document lines com.apple.TextEdit | 0 lines read");
}

TEST_F(Lines, DeadlineCutsTheWalkWithoutAReason) {
  make(10);
  // At 0.05 s an answer, about six answers fit into 0.3 s, too few for ten lines. Running out of
  // time is not reported as a stop; the line simply has fewer lines in it.
  f.app->setAnswerDelay(0.05);
  auto line = linesLine(0, 0.3);
  EXPECT_EQ(line.find("stopped"), std::string::npos) << line;
  EXPECT_EQ(line.find("10 lines"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("document lines com.apple.TextEdit | ", 0), 0u) << line;
}

// A slow application's lines are read a few at a time, between other work of the main loop: the
// call returns long before the walk is done, and the line written at its end is the same.
TEST_F(Lines, SlowWalkYieldsToTheMainLoopAndSaysTheSame) {
  make(10);
  const std::string whole =
      "document lines com.apple.TextEdit | 10 lines from char 0 | typical gap 18 | jumps line 7 at char 143: "
      "+60 | backwards 0";
  f.app->setAnswerDelay(0.004);
  auto started = clock->now();
  engine->probeLines(field, 0, clock->now() + 5);
  // At 0.004 s an answer, this limit leaves room for about seven answers in the first turn, far
  // from the whole walk. Nothing is written until the walk ends.
  EXPECT_LT(clock->now() - started, 0.03);
  EXPECT_EQ(countLines("document lines"), 0u);
  clock->runPending();
  EXPECT_EQ(lastProbe(), whole);
  EXPECT_EQ(countLines("document lines"), 1u);

  // A newer walk ends the one under way with what it has read, as its deadline would.
  engine->probeLines(field, 0, clock->now() + 5);
  // Queued behind the first walk's next turn, so the new walk arrives while the old one is part
  // way through.
  clock->async([&] { engine->probeLines(field, 43, clock->now() + 5); });  // after its first turn
  clock->runPending();
  auto cut = probes()[probes().size() - 2];
  EXPECT_EQ(cut.find("stopped"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("10 lines"), std::string::npos) << cut;
  EXPECT_EQ(lastProbe().rfind("document lines com.apple.TextEdit | 8 lines from char 43 |", 0), 0u)
      << lastProbe();

  // A stopped engine writes nothing more.
  auto before = probes().size();
  engine->probeLines(field, 0, clock->now() + 5);
  // The walk has begun but has turns left. Running them after the stop must neither continue it
  // nor write its partial result.
  engine->stop();
  clock->runPending();
  EXPECT_EQ(probes().size(), before);
}

TEST_F(Lines, AtMostSixtyLines) {
  make(100);
  auto line = linesLine();
  EXPECT_EQ(line.rfind("document lines com.apple.TextEdit | 60 lines from char 0 |", 0), 0u) << line;
}

// Fixture for the two summaries, which are called directly on element handles without following an
// application.
struct Summaries : Probes {
  std::shared_ptr<sim::Application> app;
  std::shared_ptr<Element> window;
  void SetUp() override {
    // The base set-up has to come first, since the desktop used on the next line belongs to the
    // harness.
    Probes::SetUp();
    app = desktop->addApplication("com.example.tool");
    window = app->addWindow(CGRectMake(0, 0, 1000, 800));
  }
};

TEST_F(Summaries, ChildRoles) {
  auto box = window->makeChild("AXGroup");
  auto group = box->makeChild("AXGroup");
  group->makeChild("AXStaticText");
  group->makeChild("AXStaticText");
  box->makeChild("AXScrollBar");
  box->makeChild("AXButton")->setSubrole("AXCloseButton");
  auto now = clock->now();
  EXPECT_EQ(EveryAppEngine::childRoles(box->handle(), 2, now + 0.1),
            "[AXGroup[AXStaticText,AXStaticText],AXScrollBar,AXButton/AXCloseButton]");
  EXPECT_EQ(EveryAppEngine::childRoles(box->handle(), 1, now + 0.1),
            "[AXGroup,AXScrollBar,AXButton/AXCloseButton]");
  EXPECT_EQ(EveryAppEngine::childRoles(box->handle(), 0, now + 0.1), "");
  // A deadline already past gives an empty string, the same as a depth of zero.
  EXPECT_EQ(EveryAppEngine::childRoles(box->handle(), 2, now - 1), "");

  auto many = window->makeChild("AXGroup");
  // The first twelve children are cells and the rest rows, so a list of cells alone shows that it
  // was cut at twelve.
  for (int i = 0; i < 20; ++i) many->makeChild(i < 12 ? "AXCell" : "AXRow");
  EXPECT_EQ(EveryAppEngine::childRoles(many->handle(), 1, now + 0.1),
            "[AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell,AXCell]");

  // Items reached after the time limit are marked.
  platform::sim::Fault slow;
  // Reading the first child's role takes 0.2 s against a limit of 0.1 s. That role is still shown,
  // but its children are not visited, and the two siblings after it become ellipses.
  slow.element = group;
  slow.name = "AXRole";
  slow.delay = 0.2;
  desktop->addFault(slow);
  EXPECT_EQ(EveryAppEngine::childRoles(box->handle(), 2, clock->now() + 0.1), "[AXGroup,\u2026,\u2026]");
}

TEST_F(Summaries, RolesUnder) {
  // Builds a tower of groups with a text at the bottom that has the same frame as the top, so a
  // lookup at that place lands on the text and must climb back up to the top.
  auto chain = [&](int groups) {
    auto top = window->makeChild("AXGroup");
    top->setFrame(CGRectMake(100, 100, 100, 100));
    auto e = top;
    for (int i = 0; i < groups; ++i) e = e->makeChild("AXGroup");
    auto leaf = e->makeChild("AXStaticText");
    leaf->setFrame(CGRectMake(100, 100, 100, 100));
    return top;
  };
  auto root = app->root()->handle();
  auto seventh = chain(6);
  // The climb is limited to eight entries. With six groups in between, the eighth is the starting
  // element, shown as (focus); with seven, the eighth is still a group and the start is not
  // reached.
  EXPECT_EQ(EveryAppEngine::rolesUnder(seventh->handle(), root),
            "AXStaticText<AXGroup<AXGroup<AXGroup<AXGroup<AXGroup<AXGroup<(focus)");
  // Removed before the next tower is built, because both occupy the same place and the lookup
  // could land on the wrong one.
  window->removeChild(seventh);
  auto eighth = chain(7);
  EXPECT_EQ(EveryAppEngine::rolesUnder(eighth->handle(), root),
            "AXStaticText<AXGroup<AXGroup<AXGroup<AXGroup<AXGroup<AXGroup<AXGroup");
  window->removeChild(eighth);

  auto alone = window->makeChild("AXButton");
  alone->setFrame(CGRectMake(10, 10, 50, 20));
  EXPECT_EQ(EveryAppEngine::rolesUnder(alone->handle(), root), "(focus)");
  alone->setFrame(std::nullopt);
  EXPECT_EQ(EveryAppEngine::rolesUnder(alone->handle(), root), "no frame");
  // Outside the window of 1000 by 800 no element is found, so the lookup's error number is
  // returned, unlike "no frame", where there is no place to look.
  alone->setFrame(CGRectMake(5000, 5000, 50, 20));
  EXPECT_EQ(EveryAppEngine::rolesUnder(alone->handle(), root), "error -25212");
}

}  // namespace
}  // namespace tessaly
