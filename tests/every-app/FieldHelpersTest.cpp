// The static helpers: offset maps between renderings, box corrections and unions, frames and
// origins (also off the main thread), links, code and the portable HTML of a paste.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Screen.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
using Map = std::optional<std::vector<std::int64_t>>;
using Fix = FocusedField::BoundsFix;

// Checks the static helpers of FocusedField, which work on the texts, boxes and element handles
// passed to them. The text helpers need no desktop; the others run against a simulated window
// whose elements answer as each test sets them. Correcting a flipped box also reads the screen
// list, which is shared by the whole process and so is restored after each fixture test. One test
// runs the origin, box and correction helpers on a second thread while the main thread changes the
// element.
TEST(LineUp, Table) {
  struct Case {
    std::u16string a, b;
    // One offset in b for each index of a, plus one for the end, or nullopt when the texts can't
    // be lined up. For "a b" and "a\nb" it is {0, 2, 2, 3}: the line break is passed over before
    // index 1 gets its offset, then the space in a is passed over too.
    Map map;
  } cases[] = {
      {u"a b", u"a\nb", std::vector<std::int64_t>{0, 2, 2, 3}},
      {u"a b", u"a  b", std::vector<std::int64_t>{0, 1, 3, 4}},
      {u"ab", u"a b", std::vector<std::int64_t>{0, 2, 3}},
      {u"a b", u"a\u00A0b", std::vector<std::int64_t>{0, 1, 2, 3}},
      {u"a\u00A0b", u"a\nb", std::nullopt},
      {u"a\u00A0b", u"a\n b", std::vector<std::int64_t>{0, 2, 3, 4}},
      {u"", u"anything", std::vector<std::int64_t>{0}},
      {u"abc", u"", std::nullopt},
      {u"a\n", u"a", std::vector<std::int64_t>{0, 1, 1}},
      {u"a\uFFFCb", u"ab", std::vector<std::int64_t>{0, 1, 1, 2}},
      {u"ab", u"a\uFFFC\u2029b", std::vector<std::int64_t>{0, 3, 4}},
      {u"\U0001F600 x", u"\U0001F600\nx", std::vector<std::int64_t>{0, 1, 3, 3, 4}},
      {u"abc", u"abd", std::nullopt},
  };
  // Offsets count UTF-16 units, so the emoji takes two entries. Spaces, line breaks and U+FFFC may
  // be missing on one side. A no-break space matches a plain space but can't be passed over in a:
  // it fails against a lone line break and works once a space follows.
  for (auto& c : cases)
    EXPECT_EQ(FocusedField::lineUp(c.a, c.b), c.map) << platform::foundation::fromUTF16(c.a);
  // The limit holds for each text by itself: 49999 units on both sides still line up, while 50000
  // on either side are refused.
  std::u16string longest(49999, u'a'), tooLong(50000, u'a');
  EXPECT_TRUE(FocusedField::lineUp(longest, longest));
  EXPECT_FALSE(FocusedField::lineUp(tooLong, u"a"));
  EXPECT_FALSE(FocusedField::lineUp(u"", tooLong));
}

// Characters above ASCII become decimal references, U+00E9 as 233 for example, while markup stays
// as it is. The result is pure ASCII and reads the same in any ASCII-based encoding.
TEST(PortableHTML, CharactersAboveASCIIBecomeReferences) {
  EXPECT_EQ(FocusedField::portableHTML(u"\u00E9<b>x</b>"), "<meta charset=\"utf-8\">&#233;<b>x</b>");
  // The two surrogates are joined into one code point first, so there is one reference and not
  // two.
  EXPECT_EQ(FocusedField::portableHTML(u"\U0001F600!"), "<meta charset=\"utf-8\">&#128512;!");
  EXPECT_EQ(FocusedField::portableHTML(u"\u00A0\u20AC"), "<meta charset=\"utf-8\">&#160;&#8364;");
  std::u16string lone = u"a";
  // Appended as a number because C++ doesn't allow a surrogate as a universal character name in a
  // literal. Without a partner it is written as its own value, 0xD83D = 55357.
  lone += char16_t(0xD83D);
  EXPECT_EQ(FocusedField::portableHTML(lone), "<meta charset=\"utf-8\">a&#55357;");
  EXPECT_EQ(FocusedField::portableHTML(u""), "<meta charset=\"utf-8\">");
}

struct Helpers : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  // The initialisers build on each other, so desktop, app and window must stay declared in this
  // order.
  std::shared_ptr<sim::Application> app = desktop->addApplication("com.example.app");
  std::shared_ptr<sim::Element> window = app->addWindow(CGRectMake(0, 0, 800, 600));
  // The screens outlive the fixture, so the list that Corrections changes, and finally empties,
  // has to be put back for the tests that follow.
  void TearDown() override {
    platform::appkit::Screen::setScreens({{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}});
  }

  // Makes a static text that gives the same answer whatever range it is asked for, or an error
  // when the answer is absent.
  std::shared_ptr<sim::Element> boxed(std::optional<Value> answer) {
    auto e = window->makeChild("AXStaticText");
    e->setParamHook([answer](std::string_view name, const Value&) -> std::optional<sim::Answer> {
      if (name != "AXBoundsForRange") return std::nullopt;
      if (!answer) return sim::Answer::failure(platform::ax::kAXErrorFailure);
      return sim::Answer::of(*answer);
    });
    return e;
  }
};

TEST_F(Helpers, FramesAndOrigins) {
  auto e = window->makeChild("AXGroup");
  e->setFrame(CGRectMake(40, 300, 20, 10));
  // Counting starts after the set-up, so the 2 below is the cost of frameOf alone.
  desktop->resetRequestCounts();
  EXPECT_EQ(FocusedField::frameOf(e->handle()), CGRectMake(40, 300, 20, 10));
  EXPECT_EQ(desktop->requestCount(), 2);
  EXPECT_EQ(FocusedField::originOf(e->handle())->x, 40);
  // A size of the wrong type spoils the frame but not the origin, which needs only the position.
  e->set("AXSize", Value(u"wide"));
  EXPECT_FALSE(FocusedField::frameOf(e->handle()));
  EXPECT_TRUE(FocusedField::originOf(e->handle()));
  e->setFrame(std::nullopt);
  EXPECT_FALSE(FocusedField::originOf(e->handle()));
}

TEST_F(Helpers, Corrections) {
  auto e = window->makeChild("AXTextArea");
  e->setFrame(CGRectMake(40, 300, 200, 100));
  platform::appkit::Screen::setScreens({{CGRectMake(0, 0, 1600, 900), CGRectMake(0, 0, 1600, 875)},
                                        {CGRectMake(1600, 0, 800, 600), CGRectMake(1600, 0, 800, 600)}});
  // The first screen sets the height, even with a lower second one beside it: 900 - 100 - 10 =
  // 790.
  EXPECT_EQ(FocusedField::fix(CGRectMake(5, 100, 20, 10), Fix::flipped, e->handle()),
            CGRectMake(5, 790, 20, 10));
  EXPECT_EQ(FocusedField::fix(CGRectMake(100, 700, 8, 16), Fix::flipped, e->handle()),
            CGRectMake(100, 184, 8, 16));
  EXPECT_EQ(FocusedField::fix(CGRectMake(10, 20, 8, 16), Fix::relative, e->handle()),
            CGRectMake(50, 320, 8, 16));
  EXPECT_EQ(FocusedField::fix(CGRectMake(10, 20, 8, 16), Fix::none, e->handle()), CGRectMake(10, 20, 8, 16));
  // With no screens the height counts as 0, so the flipped y is 0 - 100 - 10 = -110.
  platform::appkit::Screen::setScreens({});
  EXPECT_EQ(FocusedField::fix(CGRectMake(5, 100, 20, 10), Fix::flipped, e->handle()),
            CGRectMake(5, -110, 20, 10));
  e->setFrame(std::nullopt);
  EXPECT_EQ(FocusedField::fix(CGRectMake(10, 20, 8, 16), Fix::relative, e->handle()),
            CGRectMake(10, 20, 8, 16));
  EXPECT_EQ(FocusedField::rawValue(Fix::relative), "relative");
  EXPECT_EQ(FocusedField::makeBoundsFix("flipped"), Fix::flipped);
  // The names are matched with their case, and an unknown one gives nothing instead of a default.
  EXPECT_FALSE(FocusedField::makeBoundsFix("Flipped"));
}

TEST_F(Helpers, BoxOfPieces) {
  auto a = boxed(Value(CGRectMake(0, 0, 10, 10)));
  auto b = boxed(Value(CGRectMake(20, 0, 10, 10)));
  auto flat = boxed(Value(CGRectMake(30, 0, 0, 18)));
  // The union also spans the gap between the pieces: 0 to 10 and 20 to 30 give a width of 30.
  EXPECT_EQ(FocusedField::box({{a->handle(), {0, 1}}, {b->handle(), {0, 1}}}), CGRectMake(0, 0, 30, 10));
  EXPECT_EQ(FocusedField::box({{flat->handle(), {0, 0}}}), CGRectMake(30, 0, 0, 18));
  EXPECT_FALSE(FocusedField::box({}));
  // A single piece that has no size, fails or answers with something other than a rectangle voids
  // the whole result; the good pieces aren't returned as a partial box.
  EXPECT_FALSE(
      FocusedField::box({{a->handle(), {0, 1}}, {boxed(Value(CGRectMake(10, 10, 0, 0)))->handle(), {0, 1}}}));
  EXPECT_FALSE(FocusedField::box({{a->handle(), {0, 1}}, {boxed(std::nullopt)->handle(), {0, 1}}}));
  EXPECT_FALSE(FocusedField::box({{boxed(Value(u"box"))->handle(), {0, 1}}}));
}

TEST_F(Helpers, OriginsAndBoxesFromABackgroundThread) {
  auto f = makePlainTextArea(*desktop, u"measured text");
  auto element = f.element();
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  // Misses are counted in an atomic and checked after the join. The thread refers to locals of
  // this test, so it has to end before they go out of scope.
  std::thread queue([&] {
    while (!stop) {
      if (!FocusedField::originOf(element)) ++missing;
      if (!FocusedField::box({{element, {0, 4}}})) ++missing;
      // The result is dropped; the call is there to read the element's position while the main
      // thread is changing it.
      FocusedField::fix(CGRectMake(1, 2, 3, 4), Fix::relative, element);
    }
  });
  for (int k = 0; k < 3000; ++k) {
    f.field->setFrame(CGRectMake(100 + k % 7, 130, 600, 370));
    // Swaps one character for one, so the text keeps its length and {0, 4} stays a valid range.
    // The frame is likewise moved but never removed, which is why no miss can be excused.
    f.store->replace({0, 1}, k % 2 ? u"M" : u"m");
  }
  stop = true;
  queue.join();
  EXPECT_EQ(missing, 0);
}

// The address may be a URL value or a plain string; a number or a missing attribute gives nothing.
TEST_F(Helpers, LinksAndCode) {
  auto link = window->makeChild("AXLink");
  link->set("AXURL", Value(platform::ax::URLValue{u"https://example.com/a"}));
  EXPECT_EQ(FocusedField::linkURL(link->handle()), u"https://example.com/a");
  link->set("AXURL", Value(u"mailto:x@example.com"));
  EXPECT_EQ(FocusedField::linkURL(link->handle()), u"mailto:x@example.com");
  link->set("AXURL", Value(u""));
  EXPECT_FALSE(FocusedField::linkURL(link->handle()));
  link->set("AXURL", Value(std::int64_t{3}));
  EXPECT_FALSE(FocusedField::linkURL(link->handle()));
  EXPECT_FALSE(FocusedField::linkURL(window->handle()));

  // Either the subrole or one of the classes is enough, and the class needn't come first in the
  // list. Case and hyphen matter: "my-code-block" counts, "codeblock" and "Code" don't.
  struct Case {
    std::vector<std::u16string> classes;
    const char* subrole;
    bool code;
  } cases[] = {
      {{}, "AXCodeStyleGroup", true},      {{u"ql-code-block"}, nullptr, true},
      {{u"x", u"code"}, nullptr, true},    {{u"c-mrkdwn__pre"}, nullptr, true},
      {{u"my-code-block"}, nullptr, true}, {{u"codeblock"}, nullptr, false},
      {{u"Code"}, nullptr, false},         {{}, nullptr, false},
  };
  for (auto& c : cases) {
    auto e = window->makeChild("AXGroup");
    if (c.subrole) e->setSubrole(c.subrole);
    platform::ax::Array list;
    for (auto& name : c.classes) list.emplace_back(name);
    // Set only when there are classes, so the cases without them run on an element that was given
    // no class list at all.
    if (!c.classes.empty()) e->set("AXDOMClassList", Value(list));
    EXPECT_EQ(FocusedField::isCode(e->handle()), c.code)
        << (c.classes.empty() ? "-" : platform::foundation::fromUTF16(c.classes[0]));
  }
}

}  // namespace
}  // namespace tessaly
