/*
 * Holds the one main menu for the whole process, null until set.
 */
#include "platform/appkit/MainMenu.h"

namespace platform::appkit {
namespace {
std::shared_ptr<Menu> gMainMenu;
}

void setMainMenu(std::shared_ptr<Menu> menu) { gMainMenu = std::move(menu); }
std::shared_ptr<Menu> mainMenu() { return gMainMenu; }

}  // namespace platform::appkit
