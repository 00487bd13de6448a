#include "platform/appkit/Screen.h"

#include <mutex>

namespace platform::appkit {

namespace {

std::mutex& screensMutex() {
  static std::mutex m;
  return m;
}

std::vector<Screen>& screenList() {
  static std::vector<Screen> list{
      Screen{foundation::CGRectMake(0, 0, 1440, 900), foundation::CGRectMake(0, 0, 1440, 875)}};
  return list;
}

}  // namespace

std::vector<Screen> Screen::screens() {
  std::lock_guard lock(screensMutex());
  return screenList();
}

void Screen::setScreens(std::vector<Screen> screens) {
  std::lock_guard lock(screensMutex());
  screenList() = std::move(screens);
}

}  // namespace platform::appkit
