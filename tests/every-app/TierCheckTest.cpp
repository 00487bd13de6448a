// The tier check: what a field allows, rated by reading it, and the box corrections it finds
// for applications that report boxes mirrored or relative to the field.
#include <gtest/gtest.h>

#include <functional>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Screen.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::CFIndex;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
using Fix = FocusedField::BoundsFix;

TEST(FieldTier, RawValues) {
  // The conversion covers exactly 0 to 3; a number on either side gives no tier instead of the
  // nearest one.
  EXPECT_EQ(makeFieldTier(0), FieldTier::none);
  EXPECT_EQ(makeFieldTier(1), FieldTier::positions);
  EXPECT_EQ(makeFieldTier(2), FieldTier::text);
  EXPECT_EQ(makeFieldTier(3), FieldTier::selectionOnly);
  EXPECT_FALSE(makeFieldTier(4));
  EXPECT_FALSE(makeFieldTier(-1));
  EXPECT_EQ(rawValue(FieldTier::selectionOnly), 3);
}

struct Tiers : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  void SetUp() override {
    // The full height of 900 is what mirrored boxes are turned against, so the expected positions
    // in the correction tests depend on this screen.
    platform::appkit::Screen::setScreens({{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}});
  }

  // "AXBoundsForRange" of the element answered by `box` from the asked location.
  static void boxes(const std::shared_ptr<sim::Element>& e,
                    std::function<std::optional<CGRect>(CFIndex)> box) {
    // The hook outlives this call, so it holds its own copy of the function. Returning nullopt
    // leaves a request to the simulated element; a missing box becomes an explicit "no value"
    // failure instead, so that the element's own layout cannot fill in for it.
    e->setParamHook([box](std::string_view name, const Value& p) -> std::optional<sim::Answer> {
      if (name != "AXBoundsForRange") return std::nullopt;
      auto b = box(p.range()->location);
      if (!b) return sim::Answer::failure(platform::ax::kAXErrorNoValue);
      return sim::Answer::of(Value(*b));
    });
  }

  void failIndexBoxes(const std::shared_ptr<sim::Element>& e) {
    sim::Fault f;
    f.op = sim::Op::parameterized;
    f.element = e;
    f.name = "AXBoundsForRange";
    f.error = platform::ax::kAXErrorParameterizedAttributeUnsupported;
    desktop->addFault(f);
  }
};

TEST_F(Tiers, WhatIsReadable) {
  struct Case {
    const char* name;
    bool value, range;
    std::optional<std::u16string> selected;
    std::u16string text;
    FieldTier tier;
    std::string note;
    // False for the two fields rated on a text of fewer than two characters, where positions could
    // not be tried at all.
    bool conclusive;
  } cases[] = {
      {"selected text only", false, false, u"hi", u"", FieldTier::selectionOnly, "selection only", true},
      {"nothing", false, false, std::nullopt, u"", FieldTier::none, "nothing readable", true},
      {"a selection range without text", false, true, std::nullopt, u"", FieldTier::text,
       "too short to test positions", false},
      {"text without a selection range", true, false, std::nullopt, u"some text", FieldTier::selectionOnly,
       "no selection range", true},
      {"one character", true, true, std::nullopt, u"x", FieldTier::text, "too short to test positions",
       false},
  };
  for (auto& c : cases) {
    auto app = desktop->addApplication("com.example.app");
    auto window = app->addWindow(CGRectMake(0, 0, 500, 500));
    auto e = window->makeChild("AXTextArea");
    e->setFrame(CGRectMake(10, 10, 400, 300));
    auto store = desktop->makeTextStore(c.text);
    // With neither a value nor a range the element is left without text access, so the first two
    // cases differ only in the selected text set below.
    if (c.value || c.range) e->showText({store, std::nullopt, false, c.value, true, c.range});
    if (c.selected) e->set("AXSelectedText", Value(*c.selected));
    FocusedField field(e->handle(), app->root()->handle(), app->pid(), app->bundleID());
    auto check = checkTier(field);
    EXPECT_EQ(check.tier, c.tier) << c.name;
    EXPECT_EQ(check.note, c.note) << c.name;
    EXPECT_EQ(check.conclusive, c.conclusive) << c.name;
  }
}

TEST_F(Tiers, TheSamples) {
  struct Case {
    std::u16string text;
    std::vector<CFIndex> asked;
  } cases[] = {
      {u"ab", {0, 1, 1}},
      {u"abcde", {0, 2, 4}},
      {u"abcdef", {0, 3, 5}},
  };
  // The samples are the first character, the one at half the length and the last: six characters
  // give 0, 6 / 2 = 3 and 5. With two characters the middle and the last are the same, and the
  // field still reaches the positions tier.
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, c.text);
    std::vector<CFIndex> asked;
    // The hook only records the location; by returning nullopt it lets the element answer with its
    // real box.
    f.field->setParamHook([&](std::string_view name, const Value& p) -> std::optional<sim::Answer> {
      if (name == "AXBoundsForRange") asked.push_back(p.range()->location);
      return std::nullopt;
    });
    auto field = f.focusedField();
    auto check = checkTier(*field);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(check.tier, FieldTier::positions);
  }
}

TEST_F(Tiers, Boxes) {
  // The plain text area lies at (100, 130, 600, 370); its characters are 8 x 16 from (104, 134).
  struct Case {
    const char* name;
    // Left null, the simulated layout answers by itself.
    std::function<std::optional<CGRect>(CFIndex)> box;
    FieldTier tier;
    std::string note;
  } cases[] = {
      {"three places in the field", nullptr, FieldTier::positions, "3/3"},
      {"all at one place", [](CFIndex) { return CGRectMake(110, 140, 8.7, 16.2); }, FieldTier::text,
       "3/3 (same box 8x16)"},
      {"one box only",
       [](CFIndex at) -> std::optional<CGRect> {
         // Only offset 0 has a box, so one of the three samples succeeds, and a single place
         // cannot show that boxes follow the text.
         if (at) return std::nullopt;
         return CGRectMake(110, 140, 8, 16);
       },
       FieldTier::text, "1/3 (same box 8x16 via -)"},
      {"outside, fitting no correction",
       [](CFIndex at) { return CGRectMake(2000 + 10.0 * static_cast<double>(at), 3000.5, 8, 16); },
       FieldTier::text,
       "3/3 (outside the field: field 100,130 600x370, boxes 2000,3000 8x16 / 2050,3000 8x16 / 2090,3000 "
       "8x16)"},
      {"500 points high",
       [](CFIndex at) { return CGRectMake(104 + 8.0 * static_cast<double>(at), 134, 8, 500); },
       FieldTier::text, "0/3 (none)"},
      // Boxes of no size are index failures: the note names the fallback (none here).
      {"no size", [](CFIndex at) { return CGRectMake(104 + 8.0 * static_cast<double>(at), 134, 0, 0); },
       FieldTier::text, "0/3 (none via -)"},
      {"within the grown frame",
       [](CFIndex at) { return CGRectMake(70 + 8.0 * static_cast<double>(at), 95, 8, 16); },
       FieldTier::positions, "3/3"},
      {"a caret-thin box at the field's edge counts",
       [](CFIndex at) { return CGRectMake(60 + 500.0 * static_cast<double>(at), 140, 0, 18); },
       FieldTier::positions, "3/3"},
  };
  // Ten characters are sampled at 0, 5 and 9, which gives x 2000, 2050 and 2090 in the outside
  // case. The notes cut numbers down rather than round them: 8.7 shows as 8. Boxes a little beyond
  // the frame are accepted, such as (70, 95) for a field at (100, 130). In the caret case only the
  // first sample is near, at x 60; the others, at 2560 and 4560, do not lower the tier.
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, u"abcdefghij");
    if (c.box) boxes(f.field, c.box);
    auto field = f.focusedField();
    auto check = checkTier(*field);
    EXPECT_EQ(check.tier, c.tier) << c.name;
    EXPECT_EQ(check.note, c.note) << c.name;
    EXPECT_TRUE(check.conclusive) << c.name;
    // When no correction makes the boxes fit, none that was tried may stay set on the field.
    EXPECT_EQ(field->boundsFix, Fix::none) << c.name;
  }
}

// A long text scrolled to its stretch 2,000 to 2,200: the start, middle and end lie far above
// and below the field, the characters shown lie in it.
TEST_F(Tiers, ALongTextScrolledAwayFromTheSamplesIsRatedByWhatItShows) {
  struct Case {
    const char* name;
    bool shownInside;
    FieldTier tier;
  } cases[] = {
      {"what it shows is in the field", true, FieldTier::positions},
      {"what it shows is off the field too", false, FieldTier::text},
  };
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, std::u16string(3000, u'a'));
    bool inside = c.shownInside;
    boxes(f.field, [inside](CFIndex at) {
      // Lines are 50 characters long, so the 200 characters shown make four lines with tops from y
      // 134 to 182, well within the field.
      double x = 104 + 8.0 * static_cast<double>(at % 50);
      if (inside && at >= 2000 && at < 2200)
        return CGRectMake(x, 134 + 16.0 * static_cast<double>((at - 2000) / 50), 8, 16);
      // The three samples, 0, 1500 and 2999, land at y -3000, -4500 and 7999. In the second case
      // the stretch shown is off the field as well, starting at y 7000, so nothing supports the
      // positions tier.
      return CGRectMake(x, at < 2000 ? -3000.0 - static_cast<double>(at) : 5000.0 + static_cast<double>(at),
                        8, 16);
    });
    // The check learns which stretch is shown from this answer; without it, it would have only the
    // three distant samples to go by.
    f.field->setGetHook([](std::string_view name) -> std::optional<sim::Answer> {
      if (name != "AXVisibleCharacterRange") return std::nullopt;
      return sim::Answer::of(Value(CFRange{2000, 200}));
    });
    auto field = f.focusedField();
    EXPECT_EQ(checkTier(*field).tier, c.tier) << c.name;
  }
}

TEST_F(Tiers, CorrectionsThatMakeTheBoxesFit) {
  struct Case {
    sim::Layout::Reports reports;
    Fix fix;
    std::string note;
  } cases[] = {
      {sim::Layout::Reports::bottomLeft, Fix::flipped, "3/3 (moved: flipped)"},
      {sim::Layout::Reports::elementRelative, Fix::relative, "3/3 (moved: relative)"},
  };
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, u"abcdefghij");
    // Low on the screen, so that neither report lands inside the field by chance.
    f.field->setFrame(CGRectMake(500, 600, 600, 200));
    // The parent and the window move along, so that the field still lies inside both.
    f.field->parent()->setFrame(CGRectMake(500, 600, 600, 200));
    f.window->setFrame(CGRectMake(500, 570, 600, 230));
    sim::Layout layout;
    // The character at offset 1 is really at (512, 604): 4 points of inset and 8 for the character
    // before it. Measured from the bottom, its y is 900 - 604 - 16 = 280; relative to the element,
    // the box is at (12, 4). Both lie outside the field, so only the matching correction brings
    // them back.
    layout.reports = c.reports;
    f.field->setLayout(layout);
    auto field = f.focusedField();
    auto check = checkTier(*field);
    EXPECT_EQ(check.tier, FieldTier::positions);
    EXPECT_EQ(check.note, c.note);
    EXPECT_EQ(field->boundsFix, c.fix);
    // From now on the field's boxes are where the characters are.
    EXPECT_EQ(field->bounds({1, 1}), CGRectMake(512, 604, 8, 16));
    // A new check starts uncorrected and finds the correction again.
    field->boundsFix = Fix::none;
    EXPECT_EQ(checkTier(*field).note, c.note);
  }
}

TEST_F(Tiers, ACheckUndoesAnOldCorrection) {
  auto f = makePlainTextArea(*desktop, u"abcdefghij");
  auto field = f.focusedField();
  // Left in place, this would shift boxes that are already right, so the check has to judge them
  // uncorrected first.
  field->boundsFix = Fix::relative;
  auto check = checkTier(*field);
  EXPECT_EQ(check.note, "3/3");
  EXPECT_EQ(field->boundsFix, Fix::none);
}

TEST_F(Tiers, WithoutAFrameTwoPlacesAreEnough) {
  auto f = makePlainTextArea(*desktop, u"abcdefghij");
  boxes(f.field, [](CFIndex at) -> std::optional<CGRect> {
    // Offset 5 is the middle sample of ten characters, which leaves the first and the last. The
    // failed one is also why the note names a fallback, "-" for none.
    if (at == 5) return std::nullopt;
    return CGRectMake(3000 + 8.0 * static_cast<double>(at), 3000, 8, 16);
  });
  // With no frame to compare with, boxes at (3000, 3000) cannot be called outside; two different
  // places then decide the rating.
  f.field->setFrame(std::nullopt);
  auto field = f.focusedField();
  auto check = checkTier(*field);
  EXPECT_EQ(check.tier, FieldTier::positions);
  EXPECT_EQ(check.note, "2/3 via -");
}

TEST_F(Tiers, FallbackBoxes) {
  // A composer whose index boxes fail: its static texts give the boxes. Without a map the very
  // first sample finds nothing (the failure is only learnt there).
  struct Case {
    const char* name;
    std::optional<std::u16string> markerText;
    bool paragraphWide;
    FieldTier tier;
    std::string note;
  } cases[] = {
      {"pieces", std::nullopt, false, FieldTier::positions, "2/3 via text pieces"},
      {"pieces after the map", u"Hello there world", false, FieldTier::positions, "3/3 via text pieces"},
      {"paragraph-wide pieces", u"Hello there world", true, FieldTier::text,
       "0/3 (3 paragraph-wide via text pieces)"},
      {"some paragraph-wide", std::nullopt, true, FieldTier::text, "0/3 (2 paragraph-wide via text pieces)"},
  };
  // The 17 characters are sampled at 0, 8 and 16, one in each of the three pieces. Where the note
  // says 2/3, the sample missing is the one at 0.
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    auto f = makeChatComposer(*fresh, u"Hello there world", {{{0, 5}}, {{6, 5}}, {{12, 5}}}, c.markerText);
    sim::Fault fault;
    fault.op = sim::Op::parameterized;
    // The failure is tied to the field's own element, so the static texts inside it can still give
    // boxes for their characters.
    fault.element = f.field;
    fault.name = "AXBoundsForRange";
    fault.error = platform::ax::kAXErrorParameterizedAttributeUnsupported;
    fresh->addFault(fault);
    // Each piece now reports the same box of 600 by 20 points whatever character is asked for.
    // Such a box tells where the paragraph is but not the character, so it does not count as a
    // position.
    if (c.paragraphWide)
      for (auto& piece : f.parts) boxes(piece, [](CFIndex) { return CGRectMake(220, 700, 600, 20); });
    auto field = f.focusedField();
    auto check = checkTier(*field);
    EXPECT_EQ(check.tier, c.tier) << c.name;
    EXPECT_EQ(check.note, c.note) << c.name;
  }
}

TEST_F(Tiers, MarkerFields) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"a few words"}});
  auto field = f.focusedField();
  ASSERT_TRUE(field->markers);
  auto check = checkTier(*field);
  EXPECT_EQ(check.tier, FieldTier::positions);
  EXPECT_EQ(check.note, "3/3");
  // Wide marker boxes are not judged paragraph-wide: that test is for the fallbacks of value
  // fields only.
  f.field->setParamHook([](std::string_view name, const Value&) -> std::optional<sim::Answer> {
    if (name != "AXBoundsForTextMarkerRange") return std::nullopt;
    // The value persists between calls, so successive boxes start at x 50, 60, 70 and so on.
    // Identical boxes would be rated as one place, and the test would no longer show that width is
    // ignored here.
    static double x = 0;
    x += 10;
    return sim::Answer::of(Value(CGRectMake(40 + x, 204, 600, 20)));
  });
  EXPECT_EQ(checkTier(*field).note, "3/3");
}

TEST_F(Tiers, BoxesThatAreNeverCorrectedGetNoCorrection) {
  // Boxes off the field that one correction would move into it. Only index boxes are ever
  // corrected, so for text-marker and text-piece boxes the field stays at the text tier.
  struct Case {
    const char* name;
    std::function<SimField(sim::Desktop&)> make;
    std::string notePrefix;
  } cases[] = {
      {"text markers, fitting once mirrored",
       [](sim::Desktop& d) {
         auto f = makeWebTextArea(d, {{WebPart::Kind::text, u"a few words"}});
         // The hook is called after this function has returned, so the counter is shared with it
         // instead of being a local variable.
         auto count = std::make_shared<int>(0);
         // The field lies at (40, 200, 700, 300); mirrored against the 900-point screen these
         // boxes would sit at y 250.
         f.field->setParamHook([count](std::string_view name, const Value&) -> std::optional<sim::Answer> {
           if (name != "AXBoundsForTextMarkerRange") return std::nullopt;
           // The boxes differ in x and sit at y 634, below the field's end at 500. Mirrored, y
           // would be 900 - 634 - 16 = 250, so the flipped correction would fit if it were tried.
           return sim::Answer::of(Value(CGRectMake(50 + 20.0 * (*count)++, 634, 8, 16)));
         });
         return f;
       },
       "3/3 (outside the field: field 40,200 700x300"},
      {"text pieces, fitting once moved by the field's position",
       [](sim::Desktop& d) {
         auto f = makeChatComposer(d, u"Hello there world", {{{0, 5}}, {{6, 5}}, {{12, 5}}});
         sim::Fault fault;
         fault.op = sim::Op::parameterized;
         fault.element = f.field;
         fault.name = "AXBoundsForRange";
         fault.error = platform::ax::kAXErrorParameterizedAttributeUnsupported;
         d.addFault(fault);
         // The composer lies at (220, 700, 860, 80); these boxes are relative to it.
         for (auto& piece : f.parts)
           boxes(piece,
                 [](CFIndex at) { return CGRectMake(10 + 100.0 * static_cast<double>(at), 20, 8, 16); });
         // The samples 8 and 16 are offsets 2 and 4 within their pieces, so the boxes are at (210,
         // 20) and (410, 20). Moved by (220, 700) they would lie in the composer; as reported they
         // do not.
         return f;
       },
       "2/3 (outside the field via text pieces: field 220,700 860x80"},
  };
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    auto f = c.make(*fresh);
    auto field = f.focusedField();
    auto check = checkTier(*field);
    EXPECT_EQ(check.tier, FieldTier::text) << c.name;
    // Only the beginning is compared, since the note goes on with the list of boxes.
    EXPECT_EQ(check.note.rfind(c.notePrefix, 0), 0u) << c.name << ": " << check.note;
    // The correction belongs to the field and applies to index boxes, so one found from marker or
    // piece boxes would misplace later index answers.
    EXPECT_EQ(field->boundsFix, Fix::none) << c.name;
  }
}

}  // namespace
}  // namespace tessaly
