#pragma once
// The system status bar and its items: an item is a button in the menu bar with a menu under
// it. Object models that record their state; a click is performClick() (it opens the menu).
// Whoever draws an item (a tray item on the session bus, or a strip on the screen) redraws it
// when told the item changed (update()), never by looking again and again.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"

namespace platform::appkit {

class Image;
class Menu;
class StatusItem;
class StatusItemBackend;

enum class CellImagePosition { noImage, imageOnly, imageLeft, imageRight, imageLeading, imageTrailing };

class StatusBarButton {
 public:
  std::shared_ptr<Image> image;
  CellImagePosition imagePosition = CellImagePosition::imageOnly;
  std::string title;
  std::string toolTip;
  Font font = Font::menuBarFont(0);
  // The disabled look (the item still opens its menu).
  bool appearsDisabled = false;

  // Opens the item's menu, as a click does.
  void performClick();

 private:
  friend class StatusBar;
  std::weak_ptr<StatusItem> item_;
};

class StatusItem {
 public:
  static constexpr double variableLength = -1;
  static constexpr double squareLength = -2;

  double length = variableLength;
  std::shared_ptr<Menu> menu;
  const std::shared_ptr<StatusBarButton>& button() const { return button_; }
  bool isVisible = true;

  // Opens the menu: the menu's willOpen runs, then the menu counts as shown.
  void openMenu();
  // The button or the menu's rows changed: whoever shows the item shows the change, also in a
  // menu that is open. Menu actions do it by themselves.
  void update();
  // For whoever draws the item: its menu is being shown (a panel asked for it). willOpen runs
  // and the opening counts.
  void menuOpening();
  // How often the menu was opened (for tests and the demo log).
  int menuOpenCount() const { return opened_; }

 private:
  friend class StatusBar;
  std::shared_ptr<StatusBarButton> button_;
  int opened_ = 0;
  std::shared_ptr<StatusItemBackend> backend_;  // draws the item where a display exists
};

class StatusBar {
 public:
  static StatusBar& system();
  std::shared_ptr<StatusItem> statusItem(double length);
  void removeStatusItem(const std::shared_ptr<StatusItem>& item);
  // The items in the bar, oldest first.
  const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }
  // update() on every item.
  void update();

 private:
  std::vector<std::shared_ptr<StatusItem>> items_;
};

}  // namespace platform::appkit
