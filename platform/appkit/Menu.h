#pragma once
// Menus and menu items as object models that record their state; a GTK backend may draw them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/ControlState.h"
#include "platform/foundation/Json.h"

namespace platform::appkit {

class Menu;
class Image;

class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  static std::shared_ptr<MenuItem> make(std::string title = {}, std::function<void(MenuItem&)> action = {},
                                        std::string keyEquivalent = {});
  static std::shared_ptr<MenuItem> separatorItem();

  std::string title;
  // Shown in place of `title` when set (fonts and colours per run).
  std::optional<AttributedString> attributedTitle;
  // A second, smaller line under the title.
  std::string subtitle;
  std::shared_ptr<Image> image;
  std::string keyEquivalent;
  // The action's selector name ("chooseModel:"), for whoever reads the menu back.
  std::string selector;
  ControlState state = ControlState::off;
  // A row that switches something on and off: shown with its check box also while off.
  bool isToggle = false;
  bool enabled = true;
  bool hidden = false;
  bool isSeparator = false;
  std::string toolTip;
  int tag = 0;
  int indentationLevel = 0;
  // The item's represented object ("from" words, model ids, bundle identifiers).
  foundation::Value representedObject;
  std::function<void(MenuItem&)> action;
  std::shared_ptr<Menu> submenu;
  // A custom view in place of the title (for example a progress view); opaque to the model.
  std::shared_ptr<void> view;
  // What the custom view shows, for a backend that cannot draw the view itself: a bar's
  // fraction (absent while indeterminate) and one line of text.
  struct ViewSummary {
    std::optional<double> fraction;
    std::string text;
  };
  std::function<ViewSummary()> viewSummary;

  // Performs the action as a click would.
  void performAction();
};

class Menu {
 public:
  static std::shared_ptr<Menu> make(std::string title = {});
  std::string title;
  std::vector<std::shared_ptr<MenuItem>> items;
  // Called just before the menu opens (the menu delegate's menuWillOpen).
  std::function<void(Menu&)> willOpen;

  // Opens the menu as a person would: willOpen runs first.
  void open();
  void addItem(std::shared_ptr<MenuItem> item) { items.push_back(std::move(item)); }
  void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
  void removeItem(const std::shared_ptr<MenuItem>& item);
  void removeAllItems() { items.clear(); }
  std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;
  std::optional<std::size_t> indexOfItem(const std::shared_ptr<MenuItem>& item) const;
};

}  // namespace platform::appkit
