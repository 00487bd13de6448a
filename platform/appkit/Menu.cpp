#include "platform/appkit/Menu.h"

#include <algorithm>

#include "platform/appkit/StatusItem.h"

namespace platform::appkit {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::function<void(MenuItem&)> action,
                                         std::string keyEquivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->action = std::move(action);
  item->keyEquivalent = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>();
  item->isSeparator = true;
  item->enabled = false;
  return item;
}

void MenuItem::performAction() {
  if (action && enabled) {
    // The action may replace this item's action or drop the last reference to the item.
    auto self = shared_from_this();
    auto act = action;
    act(*this);
    // Actions change rows and the button; what shows the status items shows it.
    StatusBar::system().update();
  }
}

void Menu::open() {
  // willOpen may replace itself; run a copy.
  if (auto call = willOpen) call(*this);
}

std::shared_ptr<Menu> Menu::make(std::string title) {
  auto menu = std::make_shared<Menu>();
  menu->title = std::move(title);
  return menu;
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
  index = std::min(index, items.size());
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& t) const {
  for (const auto& item : items)
    if (item->title == t) return item;
  return nullptr;
}

std::optional<std::size_t> Menu::indexOfItem(const std::shared_ptr<MenuItem>& item) const {
  auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

}  // namespace platform::appkit
