#pragma once
// The application's main menu: the menu bar shown while the application is active.
#include <memory>

namespace platform::appkit {

class Menu;

// NSApp.mainMenu: replacing it drops the previous one.
void setMainMenu(std::shared_ptr<Menu> menu);
std::shared_ptr<Menu> mainMenu();

}  // namespace platform::appkit
