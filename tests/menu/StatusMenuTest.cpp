/*
 * Tests what the app delegate builds and keeps current: the status menu, its button, the main menu
 * and the download progress row, all read straight from the objects without pumping a main loop.
 * Rows that depend on the system version, the defaults, the updater or the offered models are
 * settled in setUpMenu, so a test arranges those first and builds the menu afterwards. From then
 * on a model state travels through setState to the state line, the progress row and the button,
 * while opening the menu refreshes the marks and records a usage event. Defaults, system version,
 * machine, model list, login item and status bar are shared beyond one delegate, which is why
 * tests put some of them back or remove the items they added.
 */
#include <gtest/gtest.h>

#include "MenuFixture.h"
#include "core/DownloadProgressView.h"
#include "core/Hardware.h"
#include "core/Localization.h"
#include "core/ModelCatalog.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/MainMenu.h"
#include "platform/foundation/NumberFormatter.h"
#include "platform/services/LoginItem.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using appkit::ControlState;

// The menu is not built in the fixture code here: a test that needs one calls setUpMenu itself,
// once the conditions that decide its rows are in place.
class StatusMenuTest : public testing::MenuFixture {
 protected:
  // Both overrides are set through calls that belong to no delegate, so they would outlast the
  // test that made them and change which models the next one is offered. std::nullopt takes each
  // override away again.
  void TearDown() override {
    Hardware::setMachineForTesting(std::nullopt);
    setModelsForTesting(std::nullopt);
    MenuFixture::TearDown();
  }
  // Builds a catalogue entry whose texts can be predicted from its id: "qwen" gives the name
  // "Model qwen" and the note key "note_qwen". The fixed 2'000'000'000 bytes are what appears as
  // "2 GB" in the row titles expected below.
  static ModelChoice entry(std::string id, std::int64_t tier, bool alternative = false) {
    ModelChoice m;
    m.id = id;
    m.alias = id;
    m.name = "Model " + id;
    m.bytes = 2'000'000'000;
    m.noteKey = "note_" + id;
    m.tier = tier;
    m.alternative = alternative;
    return m;
  }
  std::vector<std::string> titles(const appkit::Menu& m) {
    std::vector<std::string> out;
    for (const auto& item : m.items) out.push_back(item->isSeparator ? "---" : item->title);
    return out;
  }
};

// Covers the plainest menu: no updater and no website, so the rows for those must be missing
// altogether, whereas rows that merely do not apply yet (notice, restart, progress) exist and are
// hidden.
TEST_F(StatusMenuTest, RowsInOrderWithoutUpdaterOrWebsite) {
  app->setUpMenu();
  auto& m = menu();
  // Heading, state, notice, restart, progress, separator, model heading, this computer, then
  // the offered models, the upgrade row and the rest.
  ASSERT_GE(m.items.size(), 10u);
  EXPECT_EQ(m.items[0]->attributedTitle->runs[0].font, appkit::Font::boldSystemFont(13));
  EXPECT_EQ(m.items[0]->title, "Tessaly");
  // Compares pointers, not texts: the delegate's own field must be the very row in the menu, since
  // later updates are made through the field.
  EXPECT_EQ(m.items[1], app->stateLine);
  EXPECT_EQ(app->stateLine->title, L("safari_app_starting"));
  EXPECT_EQ(m.items[2], app->noticeItem);
  EXPECT_TRUE(app->noticeItem->hidden);
  EXPECT_EQ(m.items[3], app->restartItem);
  EXPECT_TRUE(app->restartItem->hidden);
  EXPECT_EQ(app->restartItem->selector, "restartToUpdate");
  ASSERT_TRUE(app->restartItem->image);
  EXPECT_EQ(app->restartItem->image->size, (pf::CGSize{8, 8}));
  EXPECT_EQ(m.items[4], app->progressItem);
  EXPECT_TRUE(app->progressItem->hidden);
  EXPECT_EQ(app->progressItem->view, app->progressView);
  EXPECT_TRUE(m.items[5]->isSeparator);
  EXPECT_EQ(m.items[6]->title, L("safari_app_model_heading"));
  EXPECT_FALSE(m.items[7]->enabled);

  std::vector<std::string> selectors;
  // Separators are written as "---" so that an empty string can only mean a row without an action,
  // such as the settings row or the footer.
  for (const auto& item : m.items) selectors.push_back(item->isSeparator ? "---" : item->selector);
  // Counted from the end because the number of model rows before this point depends on the
  // catalogue. The slice starts at the upgrade row and ends with the footer; a row added after the
  // models shifts it and the expected list has to grow with it.
  std::vector<std::string> tail(selectors.end() - 12, selectors.end());
  // About sits in the status menu, since no menu bar shows the main menu here.
  EXPECT_EQ(tail, (std::vector<std::string>{"upgradeModel", "---", "toggleEveryApp",
                                            "allowAccessibilityFromMenu", "toggleQuickActions", "---", "",
                                            "showAbout", "---", "quit:", "---", ""}));
  EXPECT_EQ(rowFor("showAbout")->title, L("safari_app_about", {"Tessaly"}));
  EXPECT_TRUE(app->allowAccessibilityItem->hidden);
  EXPECT_TRUE(app->quickActionsItem->hidden);
  EXPECT_EQ(app->allowAccessibilityItem->title, L("safari_app_every_app_allow") + "…");
  auto quit = rowFor("quit:");
  EXPECT_EQ(quit->keyEquivalent, "q");
  EXPECT_EQ(quit->representedObject, pf::Value("menu_bar"));
  EXPECT_EQ(quit->title, L("safari_app_quit", {"Tessaly"}));

  // The footer: lock, the green on-device mark, the grey note.
  const auto& footer = *m.items.back();
  EXPECT_FALSE(footer.enabled);
  ASSERT_EQ(footer.attributedTitle->runs.size(), 3u);
  EXPECT_EQ(footer.attributedTitle->runs[0].text, "🔒 ");
  EXPECT_EQ(footer.attributedTitle->runs[1].foregroundColor,
            appkit::DynamicColor::sRGB(61 / 255.0, 133 / 255.0, 71 / 255.0));
  EXPECT_EQ(footer.attributedTitle->runs[2].text, " · " + L("safari_app_on_device_note"));

  // The settings submenu on macOS 15 without an updater.
  auto settings = m.items[m.items.size() - 6];
  ASSERT_TRUE(settings->submenu);
  // With no willOpen handler, opening this submenu cannot be taken for an opening of the status
  // menu, which is what gets recorded.
  EXPECT_FALSE(settings->submenu->willOpen);
  std::vector<std::string> subs;
  for (const auto& item : settings->submenu->items) subs.push_back(item->selector);
  EXPECT_EQ(subs, (std::vector<std::string>{"toggleOpenAtStart", "toggleUsageStats", "showUsageStatsInfo",
                                            "showLog"}));
  EXPECT_EQ(settings->submenu->items[2]->indentationLevel, 1);
  EXPECT_FALSE(app->autoUpdateItem);
  EXPECT_FALSE(rowFor("checkForUpdates:"));
  EXPECT_FALSE(rowFor("openWebsite"));

  // The button: the template icon before the title.
  const auto& button = *app->statusItem->button();
  ASSERT_TRUE(button.image);
  EXPECT_TRUE(button.image->isTemplate);
  EXPECT_EQ(button.image->size, (pf::CGSize{16, 18}));
  EXPECT_EQ(button.imagePosition, appkit::CellImagePosition::imageLeading);
  EXPECT_EQ(app->statusItem->length, appkit::StatusItem::variableLength);
}

// Turns each condition of the plain menu around: on system version 12.7 there is no row for
// opening at start, while an updater adds the automatic update and check rows and a website adds
// its own, titled with the host alone.
TEST_F(StatusMenuTest, OlderSystemsAndUpdatesAndWebsiteChangeTheRows) {
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({12, 7, 0});
  pf::UserDefaults::standard().set("website", std::string("https://writing.test/"));
  pf::UserDefaults::standard().set("updateFeedURL", std::string("https://127.0.0.1/feed.json"));
  pf::UserDefaults::standard().set("updatePublicKey", std::string("key"));
  // The updater comes first, so that both menus are built with it present and include their check
  // rows.
  app->startUpdater();
  ASSERT_TRUE(app->updater);
  app->setUpMainMenu();
  app->setUpMenu();
  EXPECT_FALSE(app->startItem);
  ASSERT_TRUE(app->autoUpdateItem);
  auto website = rowFor("openWebsite");
  ASSERT_TRUE(website);
  EXPECT_EQ(website->title, "writing.test ↗");
  auto check = rowFor("checkForUpdates:");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->representedObject, pf::Value("menu_bar"));
  auto main = appkit::mainMenu();
  ASSERT_TRUE(main && main->items.size() == 1 && main->items[0]->submenu);
  auto& appMenu = *main->items[0]->submenu;
  ASSERT_EQ(appMenu.items.size(), 4u);
  EXPECT_EQ(appMenu.items[0]->title, L("safari_app_about", {"Tessaly"}));
  // The same command sits in both menus, and the represented object is what tells them apart:
  // "app_menu" here, "menu_bar" on the status menu's row.
  EXPECT_EQ(appMenu.items[1]->representedObject, pf::Value("app_menu"));
  EXPECT_EQ(appMenu.items[3]->keyEquivalent, "q");
  EXPECT_EQ(appMenu.items[3]->representedObject, pf::Value("app_menu"));
}

TEST_F(StatusMenuTest, MainMenuWithoutUpdaterHasNoCheckRow) {
  app->setUpMainMenu();
  auto main = appkit::mainMenu();
  ASSERT_TRUE(main);
  std::vector<std::string> selectors;
  // Unlike the status menu test, this loop does not translate separators, so the empty string in
  // the expected list is the separator between About and Quit.
  for (const auto& item : main->items[0]->submenu->items) selectors.push_back(item->selector);
  EXPECT_EQ(selectors, (std::vector<std::string>{"showAbout", "", "quit:"}));
}

TEST_F(StatusMenuTest, OfferedModelsByMemoryTierWithNotes) {
  // With the 8 GiB machine set below, tiers 0 and 1 are offered, while "neg" at -1 and "big" at 2
  // are left out. The remaining rows keep the catalogue's order, so "mid" stays ahead of "small"
  // despite its higher tier.
  setModelsForTesting(std::vector<ModelChoice>{entry("qwen", 0), entry("neg", -1), entry("mid", 1, true),
                                               entry("big", 2), entry("small", 0, true)});
  Hardware::setMachineForTesting(Hardware::Machine{8ull << 30, std::optional<bool>(true), nullptr});
  struct Case {
    pf::OperatingSystemVersion os;
    bool subtitle;
  } cases[] = {{{14, 4, 0}, true}, {{14, 3, 0}, false}};
  // The two versions sit on either side of the boundary: 14.4 puts the note in the row's subtitle,
  // 14.3 has to fold it into an attributed title as a second line in the secondary colour. Each
  // version needs a fresh delegate, because the rows are built for the version in force at
  // setUpMenu.
  for (const auto& c : cases) {
    pf::ProcessInfo::processInfo().setOperatingSystemVersion(c.os);
    auto fresh = std::make_shared<AppDelegate>();
    fresh->setUpMenu();
    std::vector<std::string> ids;
    for (const auto& item : fresh->modelItems) ids.push_back(*item->representedObject.asString());
    EXPECT_EQ(ids, (std::vector<std::string>{"qwen", "mid", "small"}));
    const auto& first = *fresh->modelItems[0];
    EXPECT_EQ(first.title, L("safari_app_model_size", {"Model qwen", "2 GB"}));
    EXPECT_EQ(first.selector, "chooseModel:");
    if (c.subtitle) {
      EXPECT_EQ(first.subtitle, fresh->modelNote(entry("qwen", 0)));
      EXPECT_FALSE(first.attributedTitle);
    } else {
      EXPECT_TRUE(first.subtitle.empty());
      ASSERT_TRUE(first.attributedTitle);
      EXPECT_EQ(first.attributedTitle->string(), first.title + "\n" + fresh->modelNote(entry("qwen", 0)));
      EXPECT_EQ(first.attributedTitle->runs[1].foregroundColor, appkit::DynamicColor::secondaryLabelColor());
    }
    // The current model carries the check mark.
    EXPECT_EQ(first.state, ControlState::on);
    EXPECT_EQ(fresh->modelItems[1]->state, ControlState::off);
    // Each fresh delegate puts another item in the one system status bar, so it is taken out
    // before the next case adds its own.
    appkit::StatusBar::system().removeStatusItem(fresh->statusItem);
  }
}

// The row is shown only if the offer is explicitly true and the current model is below the
// recommended one. Its title names the recommended model in every case, hidden or not.
TEST_F(StatusMenuTest, UpgradeRowOnlyWhenOfferedAndBelowTheRecommendedTier) {
  setModelsForTesting(std::vector<ModelChoice>{entry("qwen", 0), entry("better", 1)});
  Hardware::setMachineForTesting(Hardware::Machine{16ull << 30, std::optional<bool>(true), nullptr});
  // The cases mean nothing unless this machine is recommended "better", so the test stops here if
  // that changes.
  ASSERT_EQ(Hardware::recommended().id, "better");
  struct Case {
    std::optional<bool> offered;
    const char* current;
    bool shown;
  } cases[] = {
      {true, "qwen", true}, {false, "qwen", false}, {std::nullopt, "qwen", false}, {true, "better", false}};
  for (const auto& c : cases) {
    auto& d = pf::UserDefaults::standard();
    // The defaults keep their values between cases: the false stored by the second case would
    // still be there in the third, so an absent offer needs the key removed, not just left unset.
    if (c.offered)
      d.set("upgradeOffered", *c.offered);
    else
      d.removeObject("upgradeOffered");
    d.set("model", std::string(c.current));
    auto fresh = std::make_shared<AppDelegate>();
    fresh->setUpMenu();
    EXPECT_EQ(!fresh->upgradeItem->hidden, c.shown) << c.current;
    EXPECT_EQ(fresh->upgradeItem->title, L("safari_app_model_upgrade", {"Model better", "2 GB"}));
    appkit::StatusBar::system().removeStatusItem(fresh->statusItem);
  }
}

TEST_F(StatusMenuTest, StatusButtonFollowsTheState) {
  app->setUpMenu();
  // 1 << 30 still fits in an int, and since the constant is 64 bits wide, 2 * GiB and 3 * GiB are
  // computed without overflow.
  const std::int64_t GiB = 1 << 30;
  // The icon and a waiting update are varied independently of the state. Without an icon the title
  // carries "QIV"; with one, a percentage gets a leading space to set it off. A total of 0 gives
  // no percentage, 3 of 2 GiB is held at 100%, and during a download the percentage takes the
  // place of the update's bullet.
  struct Case {
    ModelState state;
    bool icon;
    bool update;
    const char* title;
    bool dimmed;
    bool progressInTip;
  } cases[] = {
      {ModelState::starting(), true, false, "", true, false},
      {ModelState::loading(), true, false, "", true, false},
      {ModelState::ready(), true, false, "", false, false},
      {ModelState::failed(), true, false, "!", false, false},
      {ModelState::failed(), false, false, "QIV!", false, false},
      {ModelState::downloading(0, 0, false), true, false, "", false, false},
      {ModelState::downloading(GiB, 2 * GiB, false), true, false, " 50%", false, true},
      {ModelState::downloading(3 * GiB, 2 * GiB, false), false, false, "QIV 100%", false, true},
      {ModelState::ready(), false, true, "QIV •", false, false},
      {ModelState::downloading(GiB, 2 * GiB, false), false, true, "QIV 50%", false, true},
  };
  // Kept aside because the loop clears menuBarIcon for the cases without an icon and must be able
  // to restore it.
  auto icon = app->menuBarIcon;
  for (const auto& c : cases) {
    app->menuBarIcon = c.icon ? icon : nullptr;
    app->statusItem->button()->image = app->menuBarIcon;
    app->installUpdateNow = c.update ? std::function<void()>([] {}) : nullptr;
    // The fields are set directly instead of through setState, so the state text stays fixed and
    // refreshStatusButton alone is responsible for what is checked.
    app->modelState = c.state;
    app->stateText = "State text";
    app->refreshStatusButton();
    const auto& button = *app->statusItem->button();
    EXPECT_EQ(button.title, c.title);
    EXPECT_EQ(button.appearsDisabled, c.dimmed) << c.title;
    std::string tip = "Tessaly: State text";
    // The tooltip gains byte counts only when the total is known. The one case that has received
    // more than its total expects 100%; the others with progress are exactly half way.
    if (c.progressInTip)
      tip += " " +
             L("safari_app_download_progress", {progressBytes(c.state.received), progressBytes(c.state.total),
                                                c.state.received > c.state.total ? "100%" : "50%"});
    EXPECT_EQ(button.toolTip, tip) << c.title;
    EXPECT_EQ(button.font.kind, appkit::Font::Kind::monospacedDigitSystem);
    EXPECT_EQ(button.font.pointSize, 14);
    if (c.icon) {
      // The icon's pointer changes exactly when an update waits, because the badge is drawn into a
      // new image and the plain icon is left as it was.
      EXPECT_EQ(button.image != icon, c.update);
    }
  }
  // Sizes are decimal: 1 << 30 is 1,073,741,824 bytes, hence 1.07 GB, and twice that is
  // 2,147,483,648, hence 2.15 GB.
  EXPECT_EQ(progressBytes(GiB), "1.07 GB");
  EXPECT_EQ(progressBytes(2 * GiB), "2.15 GB");
}

TEST_F(StatusMenuTest, BadgeIsARedDotInATransparentRingOnALabelColouredIcon) {
  auto icon = appkit::Image::withSize({16, 18}, false, [](appkit::ImageDrawingContext& g, pf::CGRect r) {
    // Opaque blue makes the tint measurable: where the label colour is not fully opaque, the share
    // of blue that shows through is 1 - label.alpha, which the blue check below adds in.
    g.setFillColor(appkit::DynamicColor::sRGB(0, 0, 1, 1));
    g.fill(r);  // a full square: every pixel belongs to the shape
    return true;
  });
  auto badge = AppDelegate::badged(icon);
  ASSERT_TRUE(badge);
  // A template image is used for its shape alone, which would lose the red. The badge therefore
  // gives up being one and has to follow the appearance by itself, so both appearances are
  // rendered.
  EXPECT_FALSE(badge->isTemplate);
  EXPECT_EQ(badge->size, icon->size);
  for (auto appearance : {appkit::Appearance::aqua, appkit::Appearance::darkAqua}) {
    // At scale 4, a distance of 3 points is 12 pixels and 6.75 points is 27. The dot's centre is
    // thus pixel (52, 60), and the ring is sampled at (37, 60), 15 pixels or 3.75 points to its
    // left.
    auto bitmap = badge->render(4, appearance);  // 64 x 72 pixels, row 0 at the top
    ASSERT_EQ(bitmap.width, 64);
    auto label = appkit::DynamicColor::labelColor().resolved(appearance);
    // Source-atop: the label colour over the icon's own pixels, only where the icon has any.
    auto top = bitmap.pixel(8, 8);
    EXPECT_NEAR(top.red, label.red * label.alpha, 0.02);
    EXPECT_NEAR(top.blue, label.blue * label.alpha + (1 - label.alpha), 0.02);
    EXPECT_NEAR(top.alpha, 1, 0.02);
    // The dot's centre, 3 points from the right and the bottom.
    auto dot = bitmap.pixel(64 - 12, 72 - 12);
    EXPECT_NEAR(dot.red, 1, 0.02);
    EXPECT_LT(dot.green, 0.3);
    EXPECT_NEAR(dot.alpha, 1, 0.02);
    // In the ring: 6.75 points from the right edge on the dot's middle row.
    EXPECT_LT(bitmap.pixel(64 - 27, 72 - 12).alpha, 0.05);
  }
}

TEST_F(StatusMenuTest, AnUpdateWaitingBadgesTheIconAndAddsTheRestartLine) {
  app->setUpMenu();
  app->stateText = "Ready";
  app->modelState = ModelState::ready();
  // Set before showUpdateReady, because the button takes a non-empty installUpdateNow as the sign
  // that an update waits and chooses the badged image by it.
  app->installUpdateNow = [] {};
  app->showUpdateReady("v1.4 (220)");
  const auto& button = *app->statusItem->button();
  EXPECT_FALSE(app->restartItem->hidden);
  EXPECT_EQ(app->restartItem->title, L("safari_app_restart_to_update", {"v1.4 (220)"}));
  EXPECT_EQ(button.toolTip, "Tessaly: Ready\n" + app->restartItem->title);
  ASSERT_TRUE(button.image);
  EXPECT_NE(button.image, app->menuBarIcon);
  EXPECT_FALSE(button.image->isTemplate);
  // Drawing on demand lets the label colour be resolved for the appearance at the time of drawing,
  // not fixed when the badge is made.
  EXPECT_TRUE(button.image->isDrawnOnDemand());
}

// Every state change reaches the menu: the state line, the progress row and the button.
TEST_F(StatusMenuTest, SetStateReachesTheMenu) {
  app->setUpMenu();
  const std::int64_t GiB = 1 << 30;
  // No text is passed, so setState supplies one itself; the failed state further down passes its
  // own, which must be shown unchanged.
  app->setState(ModelState::downloading(GiB, 2 * GiB, false));
  ASSERT_TRUE(app->stateLine->attributedTitle);
  EXPECT_EQ(app->stateLine->title, app->stateText);
  EXPECT_FALSE(app->progressItem->hidden);
  EXPECT_DOUBLE_EQ(app->ensureProgressView()->bar.doubleValue, 0.5);
  EXPECT_EQ(app->statusItem->button()->toolTip.find(app->stateText) != std::string::npos, true);
  EXPECT_NE(app->statusItem->button()->toolTip.find("50%"), std::string::npos);

  app->setState(ModelState::loading());
  // Leaving the download must undo what it added: the attributed title is cleared and the progress
  // row hidden again.
  EXPECT_FALSE(app->stateLine->attributedTitle);
  EXPECT_EQ(app->stateLine->title, app->stateText);
  EXPECT_TRUE(app->progressItem->hidden);
  EXPECT_TRUE(app->statusItem->button()->appearsDisabled);

  app->setState(ModelState::failed(), "Given text");
  EXPECT_EQ(app->stateLine->title, "Given text");
  EXPECT_FALSE(app->statusItem->button()->appearsDisabled);
  EXPECT_NE(app->statusItem->button()->title.find('!'), std::string::npos);
}

TEST_F(StatusMenuTest, ProgressRow) {
  const std::int64_t GiB = 1 << 30;
  // A total of 0 makes the bar indeterminate whatever was received, and value is then not
  // compared. When more arrives than announced, 3 of 2 GiB, the bar stops at 1 and the text at
  // 100%, though the received size still reads 3.22 GB. Pausing replaces the text but leaves a
  // known position in place.
  struct Case {
    std::int64_t received, total;
    bool paused;
    bool indeterminate;
    double value;
    std::string label;
  } cases[] = {
      {0, 0, false, true, 0, ""},
      {5, 0, true, true, 0, L("safari_app_download_paused")},
      {GiB, 2 * GiB, false, false, 0.5, L("safari_app_download_progress", {"1.07 GB", "2.15 GB", "50%"})},
      {3 * GiB, 2 * GiB, false, false, 1, L("safari_app_download_progress", {"3.22 GB", "2.15 GB", "100%"})},
      {GiB, 2 * GiB, true, false, 0.5, L("safari_app_download_paused")},
      {0, 4'683'074'240, false, false, 0, L("safari_app_download_progress", {"Zero KB", "4.68 GB", "0%"})},
  };
  // One view serves all the cases in turn, so the bar also has to come back from indeterminate to
  // a fixed value and stop animating.
  DownloadProgressView view;
  EXPECT_EQ(view.frame().size, (pf::CGSize{280, 40}));
  EXPECT_EQ(view.bar.frame.origin.x, 24);
  // Starting at 24 and 240 wide, the bar ends at 264, which leaves 16 points on the right.
  EXPECT_EQ(view.bar.frame.size.width, 280 - 40);
  EXPECT_EQ(view.detail.frame.origin.y, view.bar.frame.maxY() + 3);
  for (const auto& c : cases) {
    view.show(c.received, c.total, c.paused);
    EXPECT_EQ(view.bar.indeterminate, c.indeterminate);
    EXPECT_EQ(view.bar.animating, c.indeterminate);
    if (!c.indeterminate) {
      EXPECT_DOUBLE_EQ(view.bar.doubleValue, c.value);
    }
    EXPECT_EQ(view.detail.stringValue, c.label);
  }
  auto app2 = std::make_shared<AppDelegate>();
  // The view is made once and then reused; a second one would not be the view that the progress
  // row holds.
  EXPECT_EQ(app2->ensureProgressView(), app2->ensureProgressView());
}

TEST_F(StatusMenuTest, OpeningTheMenuRefreshesMarksAndRecordsOnce) {
  app->setUpMenu();
  struct Case {
    bool everyApp;
    bool trusted;
    bool allowShown;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  // The row asking for accessibility shows only while the every-app switch is on and trust is
  // lacking. Usage statistics are simply set to the opposite of trust, so that their mark changes
  // between cases as well.
  for (const auto& c : cases) {
    pf::UserDefaults::standard().set("everyApp", c.everyApp);
    desktop->setTrusted(c.trusted);
    pf::UserDefaults::standard().set("usageStatsEnabled", !c.trusted);
    app->statusItem->button()->performClick();
    EXPECT_EQ(!app->allowAccessibilityItem->hidden, c.allowShown);
    EXPECT_EQ(app->everyAppItem->state, c.everyApp ? ControlState::on : ControlState::off);
    EXPECT_EQ(app->usageStatsItem->state, !c.trusted ? ControlState::on : ControlState::off);
    EXPECT_EQ(app->startItem->state, ControlState::off);
    auto events = eventsNamed("app_menu_opened");
    // The count is one on each of the four turns, not rising from 1 to 4, which relies on
    // eventsNamed clearing what it returns.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["open_at_start"], pf::Value(false));
  }
  // The settings submenu has no delegate: opening it records nothing.
  for (const auto& item : menu().items)
    if (item->submenu) item->submenu->open();
  EXPECT_TRUE(eventsNamed("app_menu_opened").empty());
  // A menu that is not the status menu changes nothing.
  auto other = appkit::Menu::make();
  app->menuWillOpen(*other);
  EXPECT_TRUE(eventsNamed("app_menu_opened").empty());
}

// A panel reads the menu without opening it first, and keeps an open menu on screen while a row
// is chosen: the switches are marked as they are from the start and follow each choice at once.
TEST_F(StatusMenuTest, SwitchesAreMarkedFromTheStartAndFollowEachChoice) {
  // Starts from an unregistered login item, so that the first choice below turns the mark on and
  // the second turns it off.
  platform::services::SMAppService::mainApp().unregisterService();
  // A registered default is only a fallback: the switch must show as on although no value was ever
  // stored for it.
  pf::UserDefaults::standard().registerDefaults({{"everyApp", true}});
  app->setUpMenu();
  EXPECT_EQ(app->statusItem->menuOpenCount(), 0);
  EXPECT_EQ(app->everyAppItem->state, ControlState::on);
  EXPECT_EQ(app->usageStatsItem->state, ControlState::on);
  for (const auto& row : {app->everyAppItem, app->quickActionsItem, app->startItem, app->usageStatsItem})
    EXPECT_TRUE(row->isToggle) << row->title;
  EXPECT_FALSE(rowFor("quit:")->isToggle);

  for (ControlState expected : {ControlState::on, ControlState::off}) {
    // The mark is checked right after the action with the menu never opened, so the action itself
    // has to update the row.
    rowFor("toggleOpenAtStart")->performAction();
    EXPECT_EQ(app->startItem->state, expected);
  }
  EXPECT_TRUE(eventsNamed("app_menu_opened").empty());
}

TEST_F(StatusMenuTest, OpenAtStartMarkFollowsTheLoginItem) {
  app->setUpMenu();
  // Registered after the menu is built, so the row can learn of it only from the refresh that
  // opening brings.
  ASSERT_TRUE(platform::services::SMAppService::mainApp().registerService());
  app->statusItem->openMenu();
  EXPECT_EQ(app->startItem->state, ControlState::on);
  EXPECT_EQ(eventsNamed("app_menu_opened").at(0)["open_at_start"], pf::Value(true));
  // The login item belongs to the main app, not to this delegate, and would otherwise stay
  // registered for later tests.
  platform::services::SMAppService::mainApp().unregisterService();
}

TEST_F(StatusMenuTest, PercentTexts) {
  EXPECT_EQ(AppDelegate::formatPercent(0.42), "42%");
  EXPECT_EQ(AppDelegate::formatPercent(0), "0%");
  EXPECT_EQ(AppDelegate::formatPercent(1), "100%");
}

TEST_F(StatusMenuTest, ByteCountsInMemoryStyle) {
  // Memory style divides by powers of 1024: 1536 << 20 bytes is 1.5 times 1 << 30, hence "1.5 GB".
  // File style is decimal, so 500'000'000 is an even 500 MB, and 8 << 30 would come out as about
  // 8.59 GB there.
  EXPECT_EQ(pf::formatByteCount(16ll << 30, pf::ByteCountStyle::memory), "16 GB");
  EXPECT_EQ(pf::formatByteCount(8ll << 30, pf::ByteCountStyle::memory), "8 GB");
  EXPECT_EQ(pf::formatByteCount(1536ll << 20, pf::ByteCountStyle::memory), "1.5 GB");
  EXPECT_EQ(pf::formatByteCount(500'000'000, pf::ByteCountStyle::file, pf::useMB | pf::useGB), "500 MB");
}

}  // namespace
}  // namespace tessaly
