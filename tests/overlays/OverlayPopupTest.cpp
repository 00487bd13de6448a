// The popup: placement of lists and cards, the page's actions, and hover cards.
#include <gtest/gtest.h>

#include "OverlayFixture.h"
#include "platform/appkit/Workspace.h"

namespace tessaly::testing {
namespace {

using pf::CGRectMake;

class PopupTest : public OverlayTest {
 protected:
  // "Teh cat sat on teh mat." in the plain text area: character i of the first line is at
  // Accessibility (104 + 8 i, 134, 8, 16), screen (104 + 8 i, 750, 8, 16).
  void SetUp() override {
    follow(u"Teh cat sat on teh mat.",
           {suggestionAt("a", 0, u"Teh", u"The"), suggestionAt("b", 15, u"teh", u"")});
    fields->badgeFrames[sim.element()] = CGRectMake(100, 130, 600, 370);
    sim.store->setSelection({8, 0});
    loaded(controller->popup);
    loaded(controller->badge);
    controller->refresh();
    takeEvents();
  }
};

TEST_F(PopupTest, AListSitsBelowTheBadgeRightEdgesAlignedOrAboveWithoutRoom) {
  // The badge: (668, 406, 26, 26) in screen coordinates.
  struct Case {
    pf::CGRect visibleScreen;
    pf::CGSize size;
    pf::CGPoint origin;
  };
  const Case cases[] = {
      {CGRectMake(0, 0, 1440, 875), {200, 100}, {494, 302}},    // 4 below: 406 - 100 - 4
      {CGRectMake(0, 350, 1440, 525), {200, 100}, {494, 436}},  // no room below: 4 above 432
      {CGRectMake(0, 0, 600, 875), {200, 100}, {396, 302}},     // kept 4 pt inside the right edge
      {CGRectMake(0, 0, 150, 875), {200, 100}, {-54, 302}},     // wider than the room: the right margin wins
  };
  controller->openList(std::nullopt);
  for (const auto& c : cases) {
    ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 1440, 900), c.visibleScreen}});
    EXPECT_EQ(controller->popupOrigin(c.size), c.origin);
  }
}

TEST_F(PopupTest, WithTheBadgeHiddenTheListAnchorsToTheFieldsCorner) {
  controller->badge->hide();
  controller->openList(std::nullopt);
  // Field visible frame on screen: (100, 400, 600, 370); anchor (668, 400, 32, 26).
  EXPECT_EQ(controller->popupOrigin({200, 100}), (pf::CGPoint{500, 296}));
  checker->field.reset();
  EXPECT_EQ(controller->popupOrigin({200, 100}), (pf::CGPoint{0, 0}));
}

TEST_F(PopupTest, ACardSitsDirectlyBelowItsWordLeftEdgesAligned) {
  controller->openCard(checker->suggestions[0], false);
  // The word box of "Teh": (104, 749, 24, 17) on screen (one point taller, one lower).
  ASSERT_FALSE(controller->wordBoxes.empty());
  EXPECT_EQ(controller->wordBoxes[0].rect, CGRectMake(104, 750, 24, 16));
  EXPECT_EQ(controller->popupOrigin({220, 90}), (pf::CGPoint{104, 660}));
  // Near the right screen edge it is pushed left to keep 4 pt.
  ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 300, 875)}});
  EXPECT_EQ(controller->popupOrigin({220, 90}), (pf::CGPoint{76, 660}));
  // Without a word box, the suggestion's own box.
  controller->wordBoxes.clear();
  ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}});
  EXPECT_EQ(controller->popupOrigin({220, 90}), (pf::CGPoint{104, 660}));
}

TEST_F(PopupTest, ApplyAndDismissSendTheirEventsAndCloseACard) {
  answer("cardProps", "(id) => ({id, kind: 'spelling', extra: 1})");
  controller->openCard(checker->suggestions[0], false);
  auto shown = takeEvents();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "suggestion_shown");
  EXPECT_EQ(shown[0].second, (pf::Object{{"id", "a"}, {"kind", "replace"}, {"extra", 1}}));
  EXPECT_TRUE(controller->popup->panel->isVisible());
  auto card = renders(controller->popup).back();
  EXPECT_EQ(card.string("view"), "card");
  EXPECT_EQ(card.find("suggestions")->asArray()->size(), 1u);

  auto offered = checker->suggestions;
  pageSays(controller->popup, {{"action", "apply"}, {"id", "a"}});
  // The written field is followed again; this store builds nothing, so the rest is offered again.
  checker->suggestions = offered;
  auto accepted = takeEvents();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].first, "suggestion_accepted");
  ASSERT_EQ(fields->writes.size(), 1u);
  EXPECT_EQ(fields->writes[0].with, u"The");
  EXPECT_EQ(controller->popupView, "");

  // From a list: the list stays open; a removal is of the kind "remove".
  controller->openList(std::nullopt);
  pageSays(controller->popup, {{"action", "dismiss"}, {"id", "b"}});
  auto dismissed = takeEvents();
  ASSERT_EQ(dismissed.size(), 1u);
  EXPECT_EQ(dismissed[0].first, "suggestion_dismissed");
  EXPECT_EQ(dismissed[0].second.at("kind"), pf::Value("remove"));
  EXPECT_EQ(controller->popupView, "list");

  // An id the checker does not know: no event, but still handed on; no id: nothing.
  pageSays(controller->popup, {{"action", "apply"}, {"id", "zz"}});
  EXPECT_TRUE(takeEvents().empty());
  pageSays(controller->popup, {{"action", "apply"}});
  EXPECT_EQ(fields->writes.size(), 1u);
}

TEST_F(PopupTest, FixAllWritesTheListedBadgeAndFlashes) {
  answer("groupProps", "(ids) => ({ids: ids.join(','), count: 99})");
  controller->openList(std::nullopt);
  takeLines();
  pageSays(controller->popup, {{"action", "fixAll"}});
  // The list closes at once; the fixes are written one per turn of the main queue.
  EXPECT_EQ(controller->popupView, "");
  clock->advance(0);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "fix_all_clicked");
  EXPECT_EQ(events[0].second, (pf::Object{{"ids", "a,b"}, {"count", 2}, {"badge", "full"}}));
  EXPECT_EQ(fields->writes.size(), 2u);
  EXPECT_EQ(controller->popupView, "");
  EXPECT_TRUE(controller->flashes.empty());
  clock->advance(0.2);
  // The writes were recorded only: the text is unchanged, so the ranges are still measurable.
  EXPECT_EQ(controller->flashes.size(), 1u);

  // Nothing written: the line says so.
  fields->results = {{WriteResult::failed, std::nullopt}};
  controller->openList(std::nullopt);
  takeLines();
  pageSays(controller->popup, {{"action", "fixAll"}});
  clock->advance(0);
  auto got = takeLines();
  EXPECT_NE(std::find(got.begin(), got.end(), "[every-app] flash: nothing fixed to show"), got.end());
  EXPECT_EQ(controller->popupView, "");
}

TEST_F(PopupTest, CloseSuppressesTheCaretCardUntilTheCaretLeaves) {
  sim.store->setSelection({1, 0});
  controller->refresh();
  EXPECT_EQ(controller->popupFor, "a");
  pageSays(controller->popup, {{"action", "close"}});
  EXPECT_EQ(controller->popupView, "");
  EXPECT_EQ(controller->cardClosedFor, "a");
  sim.store->setSelection({2, 0});
  controller->refresh();
  EXPECT_EQ(controller->popupView, "");
  sim.store->setSelection({8, 0});
  controller->refresh();
  sim.store->setSelection({2, 0});
  controller->refresh();
  EXPECT_EQ(controller->popupFor, "a");
}

TEST_F(PopupTest, TheWebsiteActionClosesAndSendsItsEvent) {
  controller->openCard(checker->suggestions[0], false);
  takeEvents();
  pageSays(controller->popup, {{"action", "website"}});
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "card_brand_link_clicked");
  EXPECT_EQ(events[0].second, (pf::Object{{"card", "suggestion"}}));
  EXPECT_EQ(controller->popupView, "");
  pageSays(controller->popup, {{"action", "unknown"}});
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PopupTest, TheWebsiteOpensWhenTheStringTableGivesAURL) {
  std::vector<std::string> opened;
  ak::NSWorkspace::setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  // This bundle has no string table: the key comes back, which is no URL.
  pageSays(controller->popup, {{"action", "website"}});
  EXPECT_TRUE(opened.empty());
  auto strings = pf::Bundle::main().resourcePath() / "en.lproj/Localizable.strings";
  CheckerBundle::write(strings, "\"safari_app_website_url\" = \"https://127.0.0.1/tessaly\";\n");
  pf::Bundle::setMainBundlePath(pf::Bundle::main().bundlePath());  // read the new table
  pageSays(controller->popup, {{"action", "website"}});
  EXPECT_EQ(opened, std::vector<std::string>{"https://127.0.0.1/tessaly"});
  ak::NSWorkspace::setURLOpener(nullptr);
}

TEST_F(PopupTest, HoveringAWordOpensItsCardAndLeavingClosesItAfterAPause) {
  // Over "Teh" (screen 104..128 x 750..766).
  moveMouse({110, 755});
  EXPECT_EQ(controller->popupView, "card");
  EXPECT_EQ(controller->popupFor, "a");
  EXPECT_TRUE(controller->cardByHover);
  ASSERT_TRUE(controller->popup->panel->isVisible());
  // Onto the card: kept.
  auto card = controller->popup->panel->frame();
  moveMouse({card.midX(), card.midY()});
  clock->advance(0.5);
  EXPECT_EQ(controller->popupView, "card");
  // Away for 0.2 s: closed.
  moveMouse({1000, 100});
  clock->advance(0.1);
  EXPECT_EQ(controller->popupView, "card");
  clock->advance(0.15);
  EXPECT_EQ(controller->popupView, "");

  // Coming back within 0.2 s, or within 8 pt of the card, cancels the close.
  moveMouse({110, 755});
  card = controller->popup->panel->frame();
  moveMouse({1000, 100});
  clock->advance(0.1);
  moveMouse({card.maxX() + 7, card.midY()});
  clock->advance(0.5);
  EXPECT_EQ(controller->popupView, "card");
  // The grown word box: 1 pt to the sides, 3 pt up and down.
  moveMouse({1000, 100});
  clock->advance(0.1);
  moveMouse({103.5, 768});
  clock->advance(0.5);
  EXPECT_EQ(controller->popupView, "card");
}

TEST_F(PopupTest, NoHoverCardsWhileAListIsOpenOrThePillIsUp) {
  controller->openList(std::nullopt);
  moveMouse({110, 755});
  EXPECT_EQ(controller->popupView, "list");
  controller->closePopup();
  controller->pillUp = true;
  moveMouse({110, 755});
  EXPECT_EQ(controller->popupView, "");
  controller->pillUp = false;
  engine->currentTier = FieldTier::text;
  moveMouse({110, 755});
  EXPECT_EQ(controller->popupView, "");
}

TEST_F(PopupTest, ThePointerReachesEveryPanel) {
  controller->openList(std::nullopt);
  auto frame = controller->popup->panel->frame();
  moveMouse({frame.minX() + 1, frame.maxY() - 1});
  EXPECT_TRUE(controller->popup->pointerInside);
  EXPECT_FALSE(controller->badge->pointerInside);
  auto badge = controller->badge->panel->frame();
  moveMouse({badge.minX() + 1, badge.minY() + 1});
  EXPECT_FALSE(controller->popup->pointerInside);
  EXPECT_TRUE(controller->badge->pointerInside);
}

}  // namespace
}  // namespace tessaly::testing
