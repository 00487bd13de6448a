/*
 * Models menu bar items and passes their openings and changes to a drawing backend when there is
 * one. A click goes through openMenu() to the backend, which is to call menuOpening() back before
 * it shows the menu; without a backend openMenu() calls it directly.
 */
#include "platform/appkit/StatusItem.h"

#include <algorithm>

#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItemBackend.h"

namespace platform::appkit {

void StatusBarButton::performClick() {
  if (auto item = item_.lock()) item->openMenu();
}

void StatusItem::openMenu() {
  if (!menu) return;
  if (backend_)
    backend_->showMenu();
  else
    menuOpening();
}

void StatusItem::menuOpening() {
  if (!menu) return;
  // The menu stays alive while it opens, whatever its delegate replaces.
  auto shown = menu;
  ++opened_;
  shown->open();
  if (backend_) backend_->modelChanged();
}

void StatusItem::update() {
  if (backend_) backend_->modelChanged();
}

void StatusBar::update() {
  for (const auto& item : items_) item->update();
}

StatusBar& StatusBar::system() {
  static StatusBar bar;
  return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
  auto item = std::make_shared<StatusItem>();
  item->length = length;
  item->button_ = std::make_shared<StatusBarButton>();
  // A weak link, since the item owns the button and a strong one would keep both alive forever.
  item->button_->item_ = item;
  item->backend_ = makeStatusItemBackend(item);
  items_.push_back(item);
  return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
}

}  // namespace platform::appkit
