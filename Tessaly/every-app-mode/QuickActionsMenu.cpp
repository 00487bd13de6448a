// The quick-actions entries of the status menu: the switch and one entry per place on which the
// user turned quick actions off. The settings live in the extension's storage, which the
// runtime mirrors.
#include <algorithm>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "extension-runtime/ExtensionRuntime.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

// Without a runtime the empty object stands in, so both lookups miss and the defaults of
// QuickActionsSettings come back. A stored value of another type likewise leaves its field's
// default.
AppDelegate::QuickActionsSettings AppDelegate::quickActionsSettings() const {
  static const pf::Object none;
  const pf::Object& storage = runtime ? runtime->latestStorage() : none;
  QuickActionsSettings settings;
  if (auto found = storage.find("quickActionsEnabled"); found != storage.end() && found->second.isBool())
    settings.enabled = *found->second.asBool();
  if (auto found = storage.find("quickActionsOffHosts"); found != storage.end())
    if (const pf::Array* list = found->second.asArray()) {
      // The list is taken whole or not at all: ["a", 3] stops at the number and leaves offApps at
      // its default rather than giving ["a"].
      std::vector<std::string> places;
      bool texts = true;
      for (const pf::Value& entry : *list) {
        if (!entry.isString()) {
          texts = false;
          break;
        }
        places.push_back(*entry.asString());
      }
      if (texts) settings.offApps = std::move(places);
    }
  return settings;
}

// The entries of the last refresh go first, ahead of every early return, so none outlives the
// mode, the controller or the switch being turned off.
void AppDelegate::refreshQuickActionsItems(appkit::Menu& menu) {
  for (const auto& item : quickActionsAppItems) menu.removeItem(item);
  quickActionsAppItems.clear();
  if (!quickActionsItem) return;
  if (!everyAppOn()) {
    quickActionsItem->hidden = true;
    return;
  }
  quickActionsItem->hidden = !quickActions;
  if (!quickActions) return;

  QuickActionsSettings settings = quickActionsSettings();
  quickActionsItem->state = settings.enabled ? appkit::ControlState::on : appkit::ControlState::off;
  if (!settings.enabled) return;

  // Only this copy is sorted, for a steady menu order; the stored list keeps its own.
  std::sort(settings.offApps.begin(), settings.offApps.end());
  auto at = menu.indexOfItem(quickActionsItem);
  // With the switch at index 4 the entries land at 5, 6 and so on. If the switch is not in this
  // menu, they go at its end.
  std::size_t next = at ? *at + 1 : menu.items.size();
  std::weak_ptr<AppDelegate> weak = weakSelf();
  for (const std::string& place : settings.offApps) {
    auto item = appkit::MenuItem::make(L("settings_quick_actions_site_restore", {place}),
                                       [weak](appkit::MenuItem& chosen) {
                                         if (auto self = weak.lock()) self->turnQuickActionsBackOn(chosen);
                                       });
    // The title is localized text, so the place itself travels here for turnQuickActionsBackOn to
    // compare with the stored entries.
    item->representedObject = place;
    item->indentationLevel = 1;
    menu.insertItem(item, next++);
    quickActionsAppItems.push_back(item);
  }
}

// The new state is the opposite of the mirrored one, not of the menu item's check mark.
void AppDelegate::toggleQuickActions() {
  const bool enabled = !quickActionsSettings().enabled;
  if (runtime) runtime->setStorage({{"quickActionsEnabled", enabled}});
  record("app_quick_actions_toggled", {{"enabled", enabled}});
}

void AppDelegate::turnQuickActionsBackOn(appkit::MenuItem& item) {
  const std::string* place = item.representedObject.asString();
  if (!place) return;
  if (runtime) {
    pf::Array kept;
    // Storage takes the whole list, so it is rebuilt without this place. Repeats go together:
    // restoring "a" in ["a", "b", "a"] stores ["b"].
    for (const std::string& entry : quickActionsSettings().offApps)
      if (entry != *place) kept.push_back(entry);
    runtime->setStorage({{"quickActionsOffHosts", kept}});
  }
  record("app_quick_actions_app_restored");
}

}  // namespace tessaly
