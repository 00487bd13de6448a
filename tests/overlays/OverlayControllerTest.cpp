// The overlay controller: construction, badge placement and status, what refresh() shows, the
// status line, the caret card and the page badges.
#include <gtest/gtest.h>

#include "OverlayFixture.h"

namespace tessaly::testing {
namespace {

using pf::CGRectMake;

// The fixture has already built the controller, so this reads its state before any refresh: no
// timer exists yet, because the timer is made once refresh() has something to show.
TEST_F(OverlayTest, ConstructionMakesThePanelsTheUnderlineWindowAndTheMonitors) {
  ASSERT_TRUE(controller->badge);
  ASSERT_TRUE(controller->popup);
  EXPECT_EQ(controller->panelBoot.at("context"), pf::Value("overlay"));
  EXPECT_EQ(controller->panelBoot.at("storage"), pf::Value(pf::Object{}));
  EXPECT_TRUE(controller->panelBoot.count("manifest"));
  const auto& w = *controller->underlineWindow;
  EXPECT_EQ(w.styleMask(), ak::WindowStyle::borderless);
  EXPECT_FALSE(w.isOpaque());
  EXPECT_TRUE(w.ignoresMouseEvents());
  EXPECT_EQ(w.level(), 3);
  EXPECT_FALSE(w.hasShadow());
  EXPECT_FALSE(w.isReleasedWhenClosed());
  EXPECT_EQ(w.collectionBehavior(), 265u);
  EXPECT_EQ(w.contentView(), controller->underlines);
  // The three monitors are the two global ones and the one local one counted below. They are
  // registered process-wide, so stop() has to take them out again or they would outlive the
  // controller.
  EXPECT_EQ(controller->mouseMonitors.size(), 3u);
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 2u);
  EXPECT_EQ(ak::EventMonitor::localMonitorCount(), 1u);
  EXPECT_FALSE(controller->timer);
  EXPECT_EQ(controller->scrollPrecise, true);

  controller->stop();
  EXPECT_TRUE(controller->mouseMonitors.empty());
  EXPECT_EQ(ak::EventMonitor::globalMonitorCount(), 0u);
}

TEST_F(OverlayTest, NoControllerWithoutTheExtensionsFiles) {
  auto root = ExtensionRuntime::extensionRoot();
  ASSERT_TRUE(root);
  // make() depends on the manifest in the extension's folder and returns null without it, so
  // callers must test the result. The fixture's own controller was built before the removal and is
  // unaffected.
  std::filesystem::remove(*root / "manifest.json");
  EXPECT_FALSE(OverlayController::make(checker, engine, nullptr));
}

TEST_F(OverlayTest, TheCheckersUpdateRefreshesAndTheControllerIsHeldWeakly) {
  follow(u"Some text here.");
  // The badge needs a frame for the field's element. Without this entry the refresh would have
  // nowhere to put it.
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  checker->onUpdate();
  EXPECT_TRUE(controller->badge->panel->isVisible());
  EXPECT_TRUE(controller->timer);
  std::weak_ptr<OverlayController> weak = controller;
  // stop() comes before the last reference is dropped. The expired weak pointer then shows that
  // neither the checker's callback nor the monitors and timer keep the controller alive.
  controller->stop();
  controller.reset();
  EXPECT_TRUE(weak.expired());
  checker->onUpdate();  // nothing happens once the controller is gone
  // One second is longer than the follow timer's 0.5 s interval, so a timer left running would
  // fire here into a controller that is gone.
  clock->advance(1);
}

// place() turns the frame into Cocoa coordinates, then sets the badge's right edge 6 pt inside the
// frame's. For x 100 to 700 and a 26-pt badge that is 700 - 6 - 26 = 668. The height decides the
// vertical rule: from badge height + 12 up the badge sits 6 pt above the bottom edge, below that
// it is centred.
TEST_F(OverlayTest, FieldBadgePlacement) {
  struct Case {
    std::optional<pf::CGRect> frame;  // Accessibility coordinates
    pf::CGSize size;
    pf::CGPoint origin;
  };
  // The fourth row varies the badge instead of the frame: 100 - 6 - 40 = 54 across, and 900 - 100
  // + 6 = 806 up. The last row has no frame, which gives the zero point.
  const Case cases[] = {
      // Tall enough: 6 pt inside the bottom-right corner (screen y = 900 - 500 = 400).
      {CGRectMake(100, 130, 600, 370), {26, 26}, {668, 406}},
      // 37 pt high for a 26-pt badge: less than 26 + 12, centred on the frame's middle.
      {CGRectMake(100, 463, 600, 37), {26, 26}, {668, 400 + 18.5 - 13}},
      // Exactly 38 pt: 6 pt above the bottom edge.
      {CGRectMake(100, 462, 600, 38), {26, 26}, {668, 406}},
      {CGRectMake(0, 0, 100, 100), {40, 22}, {54, 806}},
      {std::nullopt, {26, 26}, {0, 0}},
  };
  follow(u"text");
  for (const auto& c : cases) {
    // Frames are cleared for each row, otherwise the row without a frame would still find the one
    // before it.
    fields->badgeFrames.clear();
    if (c.frame) fields->badgeFrames[sim.element()] = *c.frame;
    EXPECT_EQ(controller->badge->place(c.size), c.origin);
  }
  // With no followed field the result is the zero point, even though a frame is on record for the
  // element.
  checker->field.reset();
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  EXPECT_EQ(controller->badge->place({26, 26}), (pf::CGPoint{0, 0}));
}

// Accessibility y counts down from the top and Cocoa y counts up from the bottom, so the new y is
// height - y - rectangle height: 900 - 20 - 40 = 840. The x and the size stay as they are.
TEST_F(OverlayTest, CocoaConvertsWithTheFirstScreensHeight) {
  EXPECT_EQ(OverlayController::cocoa(CGRectMake(10, 20, 30, 40)), CGRectMake(10, 840, 30, 40));
  // The heights differ so that a wrong choice shows: the first screen's full 600 gives 540, its
  // inner 575 would give 515, and the second screen's 900 would give 840.
  ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 800, 600), CGRectMake(0, 0, 800, 575)},
                          ak::Screen{CGRectMake(800, 0, 1440, 900), CGRectMake(800, 0, 1440, 900)}});
  EXPECT_EQ(OverlayController::cocoa(CGRectMake(10, 20, 30, 40)), CGRectMake(10, 540, 30, 40));
  // With no screens the height counts as 0, so y becomes 0 - 20 - 40 = -60 instead of a crash on
  // an empty list.
  ak::Screen::setScreens({});
  EXPECT_EQ(OverlayController::cocoa(CGRectMake(10, 20, 30, 40)), CGRectMake(10, -60, 30, 40));
}

TEST_F(OverlayTest, SuggestionStateSendsFiveTextsPerSuggestion) {
  Suggestion s{"s1", {3, 4}, u"teh", u"the", u"in ", u" end"};
  auto state = OverlayController::suggestionState({s});
  ASSERT_EQ(state.size(), 1u);
  // The whole object is compared, so an extra key would fail the test: the range {3, 4} is not
  // sent. The spaces at the inner ends of the context must survive, since they separate it from
  // the word.
  EXPECT_EQ(
      state[0],
      pf::Value(pf::Object{
          {"id", "s1"}, {"original", "teh"}, {"replacement", "the"}, {"before", "in "}, {"after", " end"}}));
  EXPECT_TRUE(OverlayController::suggestionState({}).empty());
}

TEST_F(OverlayTest, BadgeStatusFirstMatchWins) {
  struct Case {
    const char* unavailable;
    const char* checking;
    const char* pageChecking;  // script answer of pageChecking(i)
    bool suggestions;
    std::string status;
  };
  // Each row switches off the condition that won before it, giving the order unavailable,
  // checking, a checking part, issues, ok. The first row has all of them true at once.
  const Case cases[] = {
      {"true", "true", "true", true, "unavailable"},
      {"false", "true", "false", true, "checking"},
      {"false", "false", "(i) => i === 1", true, "checking"},  // a checking part of the field's own badge
      {"false", "false", "(i) => i === 0", true, "issues"},    // page 0 is not one of its parts
      {"false", "false", "false", false, "ok"},
  };
  follow(u"Some text.", {});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  auto other = sibling(sim, u"Other page.");
  checker->otherPages = {
      EveryAppChecker::Page{other, EveryAppChecker::Page::Kind::page, true, u"Other page.", {}},
      EveryAppChecker::Page{other, EveryAppChecker::Page::Kind::page, true, u"More.", {}}};
  // The field's badge also speaks for the other pages listed here by index. Index 1 is the second
  // page; 7 lies beyond the two pages and must be tolerated.
  checker->focusedParts = {1, 7};
  loaded(controller->badge);
  for (const auto& c : cases) {
    answer("unavailable", c.unavailable);
    answer("checking", c.checking);
    answer("pageChecking", c.pageChecking);
    checker->suggestions =
        c.suggestions ? std::vector<Suggestion>{suggestionAt("a", 0, u"Some")} : std::vector<Suggestion>{};
    controller->refresh();
    auto props = renders(controller->badge).back();
    EXPECT_EQ(props.string("status"), c.status) << c.status;
    EXPECT_EQ(props.integer("tier"), 1);
    EXPECT_EQ(props.string("view"), "badge");
  }
  // The tier is read from the engine on each refresh: it was 1 in every row above and becomes 2
  // once the tier is text.
  engine->currentTier = FieldTier::text;
  controller->refresh();
  EXPECT_EQ(renders(controller->badge).back().integer("tier"), 2);
}

TEST_F(OverlayTest, WhatRefreshHides) {
  // Only white space in a field of its own: everything hidden and the follow timer stopped.
  follow(u"Text.");
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  controller->refresh();
  EXPECT_TRUE(controller->timer);
  EXPECT_TRUE(controller->badge->panel->isVisible());
  sim.store->setText(u"  \n ");
  controller->refresh();
  EXPECT_FALSE(controller->timer);
  EXPECT_FALSE(controller->badge->panel->isVisible());

  // The same in a paged document with other pages read: kept.
  fields->paged[sim.element()] = true;
  // Being paged is not enough: with no other pages read, a blank field still leaves the timer
  // stopped. The pages added next make the difference.
  controller->refresh();
  EXPECT_FALSE(controller->timer);
  auto other = sibling(sim, u"Other page.");
  checker->otherPages = {
      EveryAppChecker::Page{other, EveryAppChecker::Page::Kind::page, true, u"Other page.", {}}};
  checker->focusedParts = {0};
  controller->refresh();
  EXPECT_TRUE(controller->timer);
  EXPECT_TRUE(controller->badge->panel->isVisible());

  // No field: everything goes, and the follow timer with it.
  checker->field.reset();
  // The other pages are still set here, so a missing field outweighs them.
  controller->refresh();
  EXPECT_FALSE(controller->timer);
  EXPECT_FALSE(controller->badge->panel->isVisible());
}

TEST_F(OverlayTest, APagedDocumentScrolledTooFarHidesTheFieldBadge) {
  follow(u"Page text.");
  fields->paged[sim.element()] = true;
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  struct Case {
    double viewportTop;
    bool shown;
  };
  // The badge box (the field's frame) ends at y 500; the viewport starts lower each time.
  const Case cases[] = {{470, true}, {471, false}, {400, true}, {520, false}};
  // What counts is how much of the frame remains below the viewport's top: 500 - 470 = 30 pt still
  // shows the badge, 500 - 471 = 29 pt hides it. Shown and hidden rows alternate, so the badge
  // must also come back after it was hidden.
  for (const auto& c : cases) {
    fields->viewports[sim.element()] = CGRectMake(0, c.viewportTop, 1440, 300);
    controller->refresh();
    EXPECT_EQ(controller->badge->panel->isVisible(), c.shown) << c.viewportTop;
    // A badge hidden by scrolling is recorded in scrollHidden by its pointer, besides having its
    // panel hidden.
    if (!c.shown) EXPECT_TRUE(controller->scrollHidden.count(controller->badge.get()));
  }
}

TEST_F(OverlayTest, BadgeShownIsSentOncePerElement) {
  follow(u"Text.");
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  answer("unavailable", "true");
  controller->refresh();
  // A second refresh of the same element must add no event. The state in the event is "off" where
  // the page is told "unavailable".
  controller->refresh();
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "badge_shown");
  EXPECT_EQ(events[0].second, (pf::Object{{"badge", "full"}, {"state", "off"}}));
  auto other = sibling(sim, u"Other text.");
  // A different element counts as newly shown, so the event is sent once more although the badge
  // is the same object.
  checker->field = other;
  fields->badgeFrames[other->element] = CGRectMake(100, 520, 600, 100);
  controller->refresh();
  EXPECT_EQ(eventNames(), std::vector<std::string>{"badge_shown"});
}

TEST_F(OverlayTest, TheStatusLineIsWrittenWhenItChanges) {
  follow(u"Teh cat sat.", {suggestionAt("a", 0, u"Teh", u"The")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  // Lines logged during the setup are dropped here, so the count below covers the two refreshes
  // alone.
  takeLines();
  controller->refresh();
  controller->refresh();
  auto got = takeLines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "[every-app] com.example.notes tier 1, issues, 1 suggestions, 1 underlined");

  auto other = sibling(sim, u"Other.");
  checker->otherPages = {
      EveryAppChecker::Page{
          other, EveryAppChecker::Page::Kind::page, true, u"Other.", {suggestionAt("b", 0, u"Other")}},
      EveryAppChecker::Page{other, EveryAppChecker::Page::Kind::cell, true, u"x", {}}};
  // Page 1 belongs to the field's badge and has no suggestions, so "this badge" stays at the
  // field's 1. The groups give "1/0", one number for each. The 2 underlined are the field's "Teh"
  // and page 0's "Other", while "1 suggestions" counts the field's own.
  checker->focusedParts = {1};
  checker->badgeGroups = {{0}, {1}};
  controller->refresh();
  got = takeLines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(),
            "[every-app] com.example.notes tier 1, issues, 1 suggestions, 2 underlined, this badge 1, other "
            "badges 1/0");
}

TEST_F(OverlayTest, TheCaretOpensAndClosesCards) {
  follow(u"Teh cat sat on teh mat.",
         {suggestionAt("a", 0, u"Teh", u"The"), suggestionAt("b", 15, u"teh", u"the")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  // Sets an empty selection at the offset and refreshes, since the card follows the caret during
  // refresh() and not on the move itself.
  auto caret = [&](std::int64_t at) {
    sim.store->setSelection({at, 0});
    controller->refresh();
  };
  caret(8);  // outside every suggestion
  EXPECT_EQ(controller->popupView, "");
  caret(2);  // inside "Teh"
  EXPECT_EQ(controller->popupView, "card");
  EXPECT_EQ(controller->popupFor, "a");
  EXPECT_FALSE(controller->cardByHover);
  EXPECT_TRUE(controller->popup->panel->isVisible());
  // Both ends of a range count as inside: "Teh" starts at 0 with length 3, so offsets 0 to 3 hold
  // it.
  caret(3);  // the end of the range still holds it
  EXPECT_EQ(controller->popupFor, "a");
  caret(16);  // into the other suggestion
  EXPECT_EQ(controller->popupFor, "b");
  caret(10);  // out again: the caret card closes
  EXPECT_EQ(controller->popupView, "");
  EXPECT_FALSE(controller->popup->panel->isVisible());

  // Typing inside a suggestion closes its card and keeps it closed until the caret leaves.
  caret(1);
  EXPECT_EQ(controller->popupFor, "a");
  sim.store->setText(u"Tehh cat sat on teh mat.");
  // The checker's text and suggestion are brought up to date by hand. The id stays "a" while the
  // range grows to {0, 4}, so the card closes because of the edit and not because its suggestion
  // vanished.
  checker->text = u"Tehh cat sat on teh mat.";
  checker->suggestions[0].original = u"Tehh";
  checker->suggestions[0].range = {0, 4};
  caret(2);
  EXPECT_EQ(controller->popupView, "");
  EXPECT_EQ(controller->cardClosedFor, "a");
  caret(3);
  EXPECT_EQ(controller->popupView, "");
  caret(10);
  // Leaving the range clears cardClosedFor, which is what lets the same suggestion open its card
  // again on the next entry.
  EXPECT_EQ(controller->cardClosedFor, std::nullopt);
  caret(2);
  EXPECT_EQ(controller->popupFor, "a");

  // Outside the positions tier the caret opens nothing.
  caret(10);
  // The card was closed by moving out first, so an empty view after the next move means that
  // nothing was opened.
  engine->currentTier = FieldTier::text;
  caret(2);
  EXPECT_EQ(controller->popupView, "");
}

TEST_F(OverlayTest, AHoverCardSurvivesRefreshesWhileItsSuggestionExists) {
  follow(u"Teh cat.", {suggestionAt("a", 0, u"Teh", u"The")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  // Offset 6 is outside "Teh" (0 to 3). A card opened by the caret would close on this refresh;
  // the one opened with the hover flag has to stay.
  sim.store->setSelection({6, 0});
  controller->refresh();
  controller->openCard(checker->suggestions[0], true);
  controller->refresh();
  EXPECT_EQ(controller->popupView, "card");
  EXPECT_TRUE(controller->cardByHover);
  // The caret enters its suggestion: the hover card becomes the caret's.
  sim.store->setSelection({1, 0});
  controller->refresh();
  EXPECT_FALSE(controller->cardByHover);
  // Hover card of a suggestion that is gone: closed.
  controller->openCard(suggestionAt("gone", 4, u"cat"), true);
  // The caret is moved out of "Teh", or the refresh would open that suggestion's card and hide
  // whether the stale one was closed. Offset 6 lies within the stale range 4 to 7, which does not
  // save it, as the checker no longer lists its id.
  sim.store->setSelection({6, 0});
  controller->refresh();
  EXPECT_EQ(controller->popupView, "");
}

TEST_F(OverlayTest, AnOpenListIsRenderedAgainOnRefresh) {
  follow(u"Teh cat.", {suggestionAt("a", 0, u"Teh", u"The")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  loaded(controller->popup);
  controller->refresh();
  controller->openList(std::nullopt);
  // Counted after openList() has rendered, so the one extra render expected below comes from the
  // refresh.
  auto before = renders(controller->popup).size();
  checker->suggestions.push_back(suggestionAt("b", 4, u"cat"));
  controller->refresh();
  auto all = renders(controller->popup);
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back().string("view"), "list");
  EXPECT_EQ(all.back().find("suggestions")->asArray()->size(), 2u);
}

TEST_F(OverlayTest, BadgeClicksOpenAndCloseLists) {
  follow(u"Teh cat.", {suggestionAt("a", 0, u"Teh", u"The")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  auto other = sibling(sim, u"Other.");
  fields->badgeFrames[other->element] = CGRectMake(100, 520, 600, 100);
  checker->otherPages = {EveryAppChecker::Page{
      other, EveryAppChecker::Page::Kind::page, true, u"Other.", {suggestionAt("b", 0, u"Other")}}};
  // Group 0 holds page 0, so the refresh makes one page badge beside the field's. The events
  // drained below include the badge_shown of that refresh.
  checker->badgeGroups = {{0}};
  controller->refresh();
  ASSERT_EQ(controller->pageBadges.size(), 1u);
  takeEvents();

  pageSays(controller->badge, {{"action", "badge"}});
  EXPECT_EQ(controller->popupView, "list");
  // listPage tells whose list is open: empty for the field's badge, the group's index for a page
  // badge. It also decides whether a click closes the list or switches to another one.
  EXPECT_EQ(controller->listPage, std::nullopt);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "badge_hovered");
  // The count covers the field's own suggestion and leaves out the one on the page, which belongs
  // to another badge.
  EXPECT_EQ(events[0].second, (pf::Object{{"badge", "full"}, {"state", "issues"}, {"count", 1}}));
  // A click on another badge while a list is open moves the list there; a second click on the same
  // badge closes it.
  pageSays(controller->pageBadges[0], {{"action", "badge"}});
  EXPECT_EQ(controller->popupView, "list");
  EXPECT_EQ(controller->listPage, 0);
  pageSays(controller->pageBadges[0], {{"action", "badge"}});
  EXPECT_EQ(controller->popupView, "");
  pageSays(controller->badge, {{"action", "badge"}});
  // An action the controller does not know leaves the open list alone.
  pageSays(controller->badge, {{"action", "other"}});
  EXPECT_EQ(controller->popupView, "list");
  pageSays(controller->badge, {{"action", "badge"}});
  EXPECT_EQ(controller->popupView, "");

  // The group of an open list vanishes: the popup closes.
  pageSays(controller->pageBadges[0], {{"action", "badge"}});
  // updatePageBadges() must close the list along with its group, since listPage 0 would otherwise
  // point at a group that no longer exists.
  checker->badgeGroups.clear();
  controller->updatePageBadges(1);
  EXPECT_EQ(controller->popupView, "");
  EXPECT_FALSE(controller->pageBadges[0]->panel->isVisible());
  EXPECT_EQ(controller->pageBadges.size(), 1u);  // page badges are kept, only hidden
}

TEST_F(OverlayTest, PageBadgesRenderOnlyWhenTheirStateChanges) {
  follow(u"Field.");
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  auto a = sibling(sim, u"Page A.");
  auto b = sibling(sim, u"Page B.");
  fields->badgeFrames[a->element] = CGRectMake(100, 520, 600, 100);
  checker->otherPages = {
      EveryAppChecker::Page{
          a, EveryAppChecker::Page::Kind::page, true, u"Page A.", {suggestionAt("p1", 0, u"Page")}},
      EveryAppChecker::Page{b, EveryAppChecker::Page::Kind::page, true, u"Page B.", {}}};
  // Badges and groups match by index, so the empty third group gets a badge too, which stays
  // hidden.
  checker->badgeGroups = {{0}, {1}, {}};
  answer("unavailable", "true");  // page badges never show it
  controller->updatePageBadges(1);
  ASSERT_EQ(controller->pageBadges.size(), 3u);
  // A reference into the container: it stays usable because the number of groups remains three
  // through the rest of the test.
  auto& first = controller->pageBadges[0];
  loaded(first);
  // The state string is status, tier and the suggestions' ids joined by bars. updatePageBadges()
  // compares it with the last one to decide whether to render, so whatever the page shows has to
  // be part of it.
  EXPECT_EQ(controller->pageBadgeStates[0], "issues|1|p1");
  EXPECT_TRUE(first->panel->isVisible());
  // Page B has no visible badge frame and group 2 is empty: hidden.
  EXPECT_FALSE(controller->pageBadges[1]->panel->isVisible());
  EXPECT_FALSE(controller->pageBadges[2]->panel->isVisible());
  auto rendered = renders(first).size();
  EXPECT_EQ(rendered, 1u);
  // Nothing has changed, so the string is equal and no render is sent.
  controller->updatePageBadges(1);
  EXPECT_EQ(renders(first).size(), rendered);
  answer("pageChecking", "(i) => i === 0");
  controller->updatePageBadges(1);
  EXPECT_EQ(controller->pageBadgeStates[0], "checking|1|p1");
  EXPECT_EQ(renders(first).back().string("status"), "checking");
  checker->otherPages[0].suggestions.clear();
  answer("pageChecking", "false");
  // The argument is the tier, which now reads 2. With the suggestions cleared the id part is empty
  // but its bar remains.
  controller->updatePageBadges(2);
  EXPECT_EQ(controller->pageBadgeStates[0], "ok|2|");
  // Placed like the field badge over its own frame: (700 - 26 - 6, 900 - 620 + 6).
  EXPECT_EQ(first->panel->frame().origin, (pf::CGPoint{668, 286}));
  ASSERT_GE(controller->pageFrames.size(), 1u);
  // pageFrames keeps the frame in Cocoa coordinates: 900 - 520 - 100 = 280.
  EXPECT_EQ(controller->pageFrames[0], CGRectMake(100, 280, 600, 100));
}

TEST_F(OverlayTest, HideAllForgetsTheFieldsGeometry) {
  follow(u"Teh cat.", {suggestionAt("a", 0, u"Teh", u"The")});
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  controller->refresh();
  EXPECT_TRUE(controller->underlineWindow->isVisible());
  EXPECT_FALSE(controller->wordBoxes.empty());
  // Puts the controller into its scrolling state first, so that hideAll() has something to undo.
  // If the flag or the window's alpha stayed changed, the next field's marks would remain
  // invisible.
  controller->hideMarksWhileScrolling();
  controller->openList(std::nullopt);
  controller->hideAll();
  EXPECT_FALSE(controller->underlineWindow->isVisible());
  EXPECT_EQ(controller->underlineWindow->alphaValue(), 1);
  EXPECT_FALSE(controller->marksHidden);
  // Old word boxes would let the mouse hit words of a field that is no longer followed.
  EXPECT_TRUE(controller->wordBoxes.empty());
  EXPECT_EQ(controller->popupView, "");
  EXPECT_FALSE(controller->badge->panel->isVisible());
}

TEST_F(OverlayTest, TheFollowTimerRunsWhileSomethingIsShown) {
  follow(u"Text.");
  fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
  controller->refresh();
  // A copy of the pointer is kept, so the timer can still be examined after stop() and compared
  // with the one used by the next refresh.
  auto timer = controller->timer;
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->interval(), 0.5);
  controller->refresh();
  EXPECT_EQ(controller->timer, timer);  // made once, reused
  controller->stop();
  EXPECT_FALSE(timer->isValid());
}

}  // namespace
}  // namespace tessaly::testing
