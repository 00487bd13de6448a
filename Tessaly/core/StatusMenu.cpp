// The status item and its menu, the main menu, the status button's look and the badge that
// marks a waiting update.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "AppDelegate.h"
#include "core/DownloadProgressView.h"
#include "core/Hardware.h"
#include "core/Localization.h"
#include "core/ModelCatalog.h"
#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/MainMenu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ByteCountFormatter.h"
#include "platform/foundation/NumberFormatter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URLComponents.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/LoginItem.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using appkit::AttributedString;
using appkit::DynamicColor;
using appkit::Font;
using appkit::MenuItem;

namespace {

bool atLeast(int major, int minor = 0) {
  return pf::ProcessInfo::processInfo().isOperatingSystemAtLeast({major, minor, 0});
}

// Green of the on-device mark and of the upgrade dot.
DynamicColor brandGreen() { return DynamicColor::sRGB(61 / 255.0, 133 / 255.0, 71 / 255.0, 1); }

// An 8 x 8 point dot for a menu row.
std::shared_ptr<appkit::Image> dot(DynamicColor color) {
  // The colour is captured by value because the drawing block can run after this function has
  // returned.
  return appkit::Image::withSize({8, 8}, false, [color](appkit::ImageDrawingContext& g, pf::CGRect r) {
    g.setFillColor(color);
    g.fillOval(r);
    return true;
  });
}

// A menu row whose action calls `method` on the delegate, held weakly. Whatever the action
// switched shows in the rows' check marks at once, also in a menu that stays open.
template <typename Method>
std::shared_ptr<MenuItem> row(std::weak_ptr<AppDelegate> weak, std::string title, const char* selector,
                              Method method) {
  // A strong pointer here would form a cycle: the delegate holds the status item, which holds the
  // menu, its rows and their actions. Locking it for the length of the action keeps the delegate
  // alive through the refresh that follows.
  auto item = MenuItem::make(std::move(title), [weak, method](MenuItem& sender) {
    auto self = weak.lock();
    if (!self) return;
    method(*self, sender);
    self->refreshMenuStates();
  });
  item->selector = selector;
  return item;
}

// A row that switches a setting: its check box is shown whether on or off.
template <typename Method>
std::shared_ptr<MenuItem> toggleRow(std::weak_ptr<AppDelegate> weak, std::string title, const char* selector,
                                    Method method) {
  auto item = row(std::move(weak), std::move(title), selector, method);
  item->isToggle = true;
  return item;
}

// The main application's login item is on (the check of the menu and of "app_menu_opened").
bool openAtStartOn() {
  // The version test comes first, so the service is not asked on systems before 13.
  return atLeast(13) && platform::services::SMAppService::mainApp().status() ==
                            platform::services::SMAppService::Status::enabled;
}

// The domain shown in the website row: the host of the website address.
std::string websiteDomain(const std::string& address) {
  auto components = pf::URLComponents::parse(address);
  if (!components || !components->host) return {};
  return *components->host;
}

// The localisations the bundle has (its *.lproj folders), the user's language first when it
// is one of them; "en" when there are none.
std::string firstPreferredLocalization() {
  std::vector<std::string> have;
  std::error_code ec;
  // With the error code, a missing resource folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(pf::Bundle::main().resourcePath(), ec)) {
    auto name = entry.path().filename().string();
    // ".lproj" has six characters: "de.lproj" gives "de", and a folder named just ".lproj" is
    // passed over.
    if (name.size() > 6 && name.ends_with(".lproj")) have.push_back(name.substr(0, name.size() - 6));
  }
  if (have.empty()) return "en";
  // Directory order is unspecified; sorting makes the last resort, front(), the same on every run.
  std::sort(have.begin(), have.end());
  // The variables are tried in POSIX order of precedence, and the first one that is not empty
  // decides. If its language is not in the bundle, the later variables are not tried: the loop
  // ends and English is preferred.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = pf::environment(variable);
    if (!value || value->empty()) continue;
    // Cuts territory, encoding and modifier: "de_DE.UTF-8" gives "de". Without any of these marks
    // the whole value is kept.
    std::string language = value->substr(0, value->find_first_of("_.@"));
    if (std::find(have.begin(), have.end(), language) != have.end()) return language;
    break;
  }
  if (std::find(have.begin(), have.end(), "en") != have.end()) return "en";
  return have.front();
}

}  // namespace

std::string AppDelegate::formatPercent(double x) {
  // Worked out once, at the first call; later changes to the environment have no effect on it.
  static const std::string locale = firstPreferredLocalization();
  if (auto text = pf::formatPercent(x, locale)) return *text;
  // Used when the formatter has no text for this locale. The cast cuts off the fraction: 0.425
  // gives "42%".
  return std::to_string(static_cast<long long>(x * 100)) + "%";
}

std::shared_ptr<DownloadProgressView> AppDelegate::ensureProgressView() {
  // Made on first use and then shared, so progress written before the menu exists appears in the
  // row that setUpMenu() builds around the same view.
  if (!progressView) progressView = std::make_shared<DownloadProgressView>();
  return progressView;
}

std::string AppDelegate::websiteAddress() const {
  // A translation can point to a page in its own language, but counts only as an https address.
  // Otherwise the setting applies, and it may be empty, which callers must handle.
  std::string localized = L("safari_app_website_url");
  if (localized.starts_with("https://")) return localized;
  return settings::website();
}

void AppDelegate::setUpMainMenu() {
  auto weak = weakSelf();
  auto submenu = appkit::Menu::make("Tessaly");
  submenu->addItem(row(weak, L("safari_app_about", {"Tessaly"}), "showAbout",
                       [](AppDelegate& d, MenuItem&) { d.showAbout(); }));
  // Decided once, while the menu is built: the updater must exist before this runs for the row to
  // appear.
  if (updater) {
    auto check = row(weak, L("safari_app_check_updates"),
                     "checkForUpdates:", [](AppDelegate& d, MenuItem& sender) { d.checkForUpdates(sender); });
    check->representedObject = pf::Value("app_menu");
    submenu->addItem(check);
  }
  submenu->addItem(MenuItem::separatorItem());
  auto quitItem = row(weak, L("safari_app_quit", {"Tessaly"}),
                      "quit:", [](AppDelegate& d, MenuItem& sender) { d.quit(sender); });
  quitItem->keyEquivalent = "q";
  // quit() reads this through fromOf() to report which menu the click came from; the status menu's
  // row carries "menu_bar".
  quitItem->representedObject = pf::Value("app_menu");
  submenu->addItem(quitItem);

  // The main menu is the bar itself, so the rows sit one level down, in the submenu of a single
  // untitled item.
  auto menu = appkit::Menu::make();
  auto top = MenuItem::make();
  top->submenu = submenu;
  menu->addItem(top);
  appkit::setMainMenu(menu);
}

// Builds the menu from top to bottom and keeps the rows that change later in members, which the
// refresh methods then update in place. Rows that depend on the updater or the system version are
// settled here, so the updater must be set up first.
void AppDelegate::setUpMenu() {
  auto weak = weakSelf();
  // The length varies because refreshStatusButton() puts a percentage or a mark beside the icon.
  statusItem = appkit::StatusBar::system().statusItem(appkit::StatusItem::variableLength);
  if (const auto& button = statusItem->button()) {
    if (auto icon = appkit::Image::named("MenuBarIcon")) {
      // As a template, the icon is tinted by the system to suit the menu bar.
      icon->isTemplate = true;
      icon->size = pf::CGSize{16, 18};
      button->image = icon;
      // The plain icon is kept so that refreshStatusButton() can make a badged copy from it and go
      // back to it later.
      menuBarIcon = icon;
      button->imagePosition = appkit::CellImagePosition::imageLeading;
    } else {
      button->title = "QIV";
    }
  }

  auto menu = appkit::Menu::make();
  // Weak for the same reason as in the rows: the delegate owns this menu through the status item.
  menu->willOpen = [weak](appkit::Menu& opening) {
    if (auto self = weak.lock()) self->menuWillOpen(opening);
  };

  // 1-5: heading, state, notice, restart offer, download progress.
  auto heading = MenuItem::make("Tessaly");
  heading->attributedTitle = AttributedString("Tessaly", Font::boldSystemFont(Font::systemFontSize()));
  menu->addItem(heading);
  stateLine = MenuItem::make(L("safari_app_starting"));
  menu->addItem(stateLine);
  // Empty and hidden until there is something to say; finishSpeedCheck() fills it when it moves to
  // a smaller model.
  noticeItem = MenuItem::make();
  noticeItem->hidden = true;
  menu->addItem(noticeItem);
  // Has no title yet. Once it is shown, refreshStatusButton() adds its title to the tooltip.
  restartItem = row(weak, "", "restartToUpdate", [](AppDelegate& d, MenuItem&) { d.restartToUpdate(); });
  restartItem->hidden = true;
  restartItem->image = dot(DynamicColor::systemRedColor());
  menu->addItem(restartItem);
  progressItem = MenuItem::make();
  progressItem->view = ensureProgressView();
  std::weak_ptr<DownloadProgressView> shown = progressView;
  // Gives the progress as plain values for a display that cannot show the view. It reads the view
  // at each call, so the numbers are current, and leaves the fraction unset while the bar is
  // indeterminate.
  progressItem->viewSummary = [shown] {
    appkit::MenuItem::ViewSummary summary;
    if (auto view = shown.lock()) {
      if (!view->bar.indeterminate) summary.fraction = view->bar.doubleValue;
      summary.text = view->detail.stringValue;
    }
    return summary;
  };
  progressItem->hidden = true;
  menu->addItem(progressItem);
  menu->addItem(MenuItem::separatorItem());

  // 7-10: the models.
  menu->addItem(MenuItem::make(L("safari_app_model_heading")));
  std::string memory = pf::formatByteCount(
      static_cast<std::int64_t>(pf::ProcessInfo::processInfo().physicalMemory()), pf::ByteCountStyle::memory);
  auto thisMac = MenuItem::make(L("safari_app_model_this_mac", {memory}));
  thisMac->attributedTitle = AttributedString(thisMac->title, Font::menuFont(Font::smallSystemFontSize()),
                                              DynamicColor::secondaryLabelColor());
  thisMac->enabled = false;
  menu->addItem(thisMac);
  // Drops rows of an earlier menu, should this run again.
  modelItems.clear();
  for (const ModelChoice& entry : MODELS()) {
    if (!Hardware::isOffered(entry)) continue;
    std::string title = L("safari_app_model_size", {entry.name, pf::formatByteCountFileStyle(entry.bytes)});
    auto item =
        row(weak, title, "chooseModel:", [](AppDelegate& d, MenuItem& sender) { d.chooseModel(sender); });
    // The action receives just the sender, so the row itself carries the model's id.
    item->representedObject = pf::Value(entry.id);
    std::string note = modelNote(entry);
    // Menu items have subtitles from macOS 14.4. Before that, the note becomes a second, smaller
    // line of an attributed title.
    if (atLeast(14, 4)) {
      item->subtitle = note;
    } else {
      AttributedString two(title + "\n", Font::menuFont(0));
      two.append(note, Font::menuFont(Font::smallSystemFontSize()), DynamicColor::secondaryLabelColor());
      item->attributedTitle = two;
    }
    menu->addItem(item);
    modelItems.push_back(item);
  }
  ModelChoice recommended = Hardware::recommended();
  upgradeItem =
      row(weak,
          L("safari_app_model_upgrade", {recommended.name, pf::formatByteCountFileStyle(recommended.bytes)}),
          "upgradeModel", [](AppDelegate& d, MenuItem&) { d.upgradeModel(); });
  upgradeItem->image = dot(brandGreen());
  // Two conditions must hold: an upgrade was offered, and the current model's tier is below the
  // recommended one. With equal tiers the row stays hidden even if the flag is still set.
  upgradeItem->hidden =
      !(pf::UserDefaults::standard().boolForKey("upgradeOffered") && currentModel().tier < recommended.tier);
  menu->addItem(upgradeItem);
  menu->addItem(MenuItem::separatorItem());

  // 12-14: every-app mode and quick actions.
  everyAppItem = toggleRow(weak, L("safari_app_every_app"), "toggleEveryApp",
                           [](AppDelegate& d, MenuItem&) { d.toggleEveryApp(); });
  menu->addItem(everyAppItem);
  allowAccessibilityItem = row(weak, L("safari_app_every_app_allow") + "…", "allowAccessibilityFromMenu",
                               [](AppDelegate& d, MenuItem&) { d.allowAccessibilityFromMenu(); });
  // Starts hidden; refreshMenuStates() shows it while the mode is on but the accessibility
  // permission is missing.
  allowAccessibilityItem->hidden = true;
  menu->addItem(allowAccessibilityItem);
  quickActionsItem = toggleRow(weak, L("quick_actions_name"), "toggleQuickActions",
                               [](AppDelegate& d, MenuItem&) { d.toggleQuickActions(); });
  quickActionsItem->hidden = true;
  menu->addItem(quickActionsItem);
  menu->addItem(MenuItem::separatorItem());

  // 16-18: website, updates, settings. Without a website address there is no link to show.
  if (std::string domain = websiteDomain(websiteAddress()); !domain.empty())
    menu->addItem(
        row(weak, domain + " ↗", "openWebsite", [](AppDelegate& d, MenuItem&) { d.openWebsite(); }));
  if (updater) {
    auto check = row(weak, L("safari_app_check_updates"),
                     "checkForUpdates:", [](AppDelegate& d, MenuItem& sender) { d.checkForUpdates(sender); });
    check->representedObject = pf::Value("menu_bar");
    menu->addItem(check);
  }
  auto settingsMenu = appkit::Menu::make(L("safari_app_settings"));
  // An empty pointer tells refreshMenuStates() that this menu has no such row; without the reset,
  // one from an earlier menu could linger.
  startItem.reset();
  if (atLeast(13)) {
    startItem = toggleRow(weak, L("safari_app_open_at_start"), "toggleOpenAtStart",
                          [](AppDelegate& d, MenuItem&) { d.toggleOpenAtStart(); });
    settingsMenu->addItem(startItem);
  }
  autoUpdateItem.reset();
  if (updater) {
    autoUpdateItem = toggleRow(weak, L("safari_app_auto_update"), "toggleAutoUpdate",
                               [](AppDelegate& d, MenuItem&) { d.toggleAutoUpdate(); });
    settingsMenu->addItem(autoUpdateItem);
  }
  usageStatsItem = toggleRow(weak, L("settings_stats_heading"), "toggleUsageStats",
                             [](AppDelegate& d, MenuItem&) { d.toggleUsageStats(); });
  settingsMenu->addItem(usageStatsItem);
  auto details = row(weak, L("settings_stats_details") + "…", "showUsageStatsInfo",
                     [](AppDelegate& d, MenuItem&) { d.showUsageStatsInfo(); });
  details->indentationLevel = 1;
  settingsMenu->addItem(details);
  settingsMenu->addItem(
      row(weak, L("safari_app_show_log"), "showLog", [](AppDelegate& d, MenuItem&) { d.showLog(); }));
  auto settingsItem = MenuItem::make(L("safari_app_settings"));
  settingsItem->submenu = settingsMenu;
  menu->addItem(settingsItem);
  // A status-item application here has no menu bar to hold About, so its menu does.
  menu->addItem(row(weak, L("safari_app_about", {"Tessaly"}), "showAbout",
                    [](AppDelegate& d, MenuItem&) { d.showAbout(); }));
  menu->addItem(MenuItem::separatorItem());

  // 20-22: quit and the footer.
  auto quitItem = row(weak, L("safari_app_quit", {"Tessaly"}),
                      "quit:", [](AppDelegate& d, MenuItem& sender) { d.quit(sender); });
  quitItem->keyEquivalent = "q";
  quitItem->representedObject = pf::Value("menu_bar");
  menu->addItem(quitItem);
  menu->addItem(MenuItem::separatorItem());
  const double small = Font::smallSystemFontSize();
  AttributedString footerText("🔒 ", Font::menuFont(small));
  footerText.append(L("safari_app_on_device"), Font::boldSystemFont(small), brandGreen());
  footerText.append(" · " + L("safari_app_on_device_note"), Font::menuFont(small),
                    DynamicColor::secondaryLabelColor());
  // The plain title repeats the styled text, for displays that ignore attributes.
  auto footer = MenuItem::make(footerText.string());
  footer->attributedTitle = footerText;
  footer->enabled = false;
  menu->addItem(footer);

  // Attached before the refresh below, because refreshMenuStates() reaches the quick actions rows
  // through statusItem->menu and would skip them otherwise.
  statusItem->menu = menu;
  refreshModelChecks();
  // A panel reads the menu before anyone opens it: the check marks are true from the start.
  refreshMenuStates();
  setState(ModelState::starting());
}

// Reads the real settings anew instead of trusting the rows, so it can be called at any time. It
// runs at the end of setUpMenu(), when the menu opens and after each row's action. The null checks
// cover rows that were left out and calls before the menu exists.
void AppDelegate::refreshMenuStates() {
  using appkit::ControlState;
  if (startItem) startItem->state = openAtStartOn() ? ControlState::on : ControlState::off;
  if (autoUpdateItem)
    autoUpdateItem->state = updaterAutomaticallyDownloads() ? ControlState::on : ControlState::off;
  if (usageStatsItem) usageStatsItem->state = UsageStats::enabled() ? ControlState::on : ControlState::off;
  bool on = everyAppOn();
  if (everyAppItem) everyAppItem->state = on ? ControlState::on : ControlState::off;
  if (allowAccessibilityItem) allowAccessibilityItem->hidden = !(on && !platform::ax::AXIsProcessTrusted());
  if (statusItem && statusItem->menu) refreshQuickActionsItems(*statusItem->menu);
  // Passes the new states on to a menu that is already open.
  if (statusItem) statusItem->update();
}

void AppDelegate::menuWillOpen(appkit::Menu& menu) {
  // Ignores any menu but the one now attached, so that opening another one is neither refreshed
  // nor counted.
  if (!statusItem || statusItem->menu.get() != &menu) return;
  refreshMenuStates();
  record("app_menu_opened", {{"open_at_start", openAtStartOn()}});
}

// Works out the button's whole look afresh from the model state, the state text, the restart row
// and the waiting update. These must be up to date before the call, since nothing is carried over
// from the last one.
void AppDelegate::refreshStatusButton() {
  if (!statusItem || !statusItem->button()) return;
  auto& button = *statusItem->button();
  using Case = ModelState::Case;
  button.appearsDisabled = modelState.kind == Case::starting || modelState.kind == Case::loading;

  std::string suffix;
  std::string tip = stateText;
  if (modelState.kind == Case::failed) {
    suffix = "!";
  } else if (modelState.kind == Case::downloading && modelState.total >= 1) {
    // Rounded down to whole percents, so 999 of 1000 bytes shows 99% and 100% appears only when
    // all bytes are there. The cap at 1.0 covers more bytes than announced, and the test for a
    // total of at least 1 above rules out a division by zero.
    double fraction =
        std::floor(
            std::min(static_cast<double>(modelState.received) / static_cast<double>(modelState.total), 1.0) *
            100) /
        100;
    suffix = " " + formatPercent(fraction);
    tip = stateText + " " +
          L("safari_app_download_progress",
            {progressBytes(modelState.received), progressBytes(modelState.total), formatPercent(fraction)});
  }
  if (restartItem && !restartItem->hidden) tip += "\n" + restartItem->title;
  button.toolTip = "Tessaly: " + tip;
  // The stored install action doubles as the sign that an update is waiting.
  bool updateWaiting = static_cast<bool>(installUpdateNow);
  if (menuBarIcon) button.image = updateWaiting ? badged(menuBarIcon) : menuBarIcon;
  // Without an icon there is nothing to badge, so a bullet stands in, but a failure mark or a
  // percentage takes precedence over it.
  if (suffix.empty() && updateWaiting && !menuBarIcon) suffix = " •";
  // Digits of equal width keep the item from shifting its neighbours as the percentage counts up.
  button.font = Font::monospacedDigitSystemFont(Font::menuBarFont(0).pointSize, appkit::FontWeight::regular);
  // Beside an image the title is the suffix alone; without one the name leads, as in "QIV 42%".
  button.title = button.image ? suffix : "QIV" + suffix;
  // The state line and the progress row were set just before; the open menu shows them too.
  statusItem->update();
}

std::shared_ptr<appkit::Image> AppDelegate::badged(const std::shared_ptr<appkit::Image>& icon) {
  if (!icon) return nullptr;
  std::shared_ptr<appkit::Image> source = icon;
  // The block holds its own reference to the icon, so the icon lives as long as the badged image
  // can be drawn. The steps inside depend on their order: icon, tint, gap, dot.
  return appkit::Image::withSize(icon->size, false, [source](appkit::ImageDrawingContext& g, pf::CGRect r) {
    g.drawImage(*source, r);
    // The icon becomes a solid shape of the label colour, so it follows light and dark mode
    // although the badged image is no template.
    g.setFillColor(DynamicColor::labelColor());
    g.fill(r, appkit::CompositingOperation::sourceAtop);
    // A 6 x 6 spot at the right edge, where y is smallest: for the 16 x 18 icon it spans x 10 to
    // 16 and y 0 to 6.
    pf::CGRect spot{{r.maxX() - 6, r.minY()}, {6, 6}};
    g.setFillColor(DynamicColor::labelColor());
    // Negative insets enlarge the spot by 1.5 points on each side, and clearing that oval leaves a
    // transparent ring between icon and dot. It must come after the tint and before the red dot,
    // which it would otherwise erase.
    g.fillOval(spot.insetBy(-1.5, -1.5), appkit::CompositingOperation::clear);
    g.setFillColor(DynamicColor::systemRedColor());
    g.fillOval(spot, appkit::CompositingOperation::sourceOver);
    return true;
  });
}

}  // namespace tessaly
