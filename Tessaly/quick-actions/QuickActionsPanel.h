#pragma once
// The screen-sized, transparent panel that shows the quick-actions page. It never becomes the
// main window, and it takes the keyboard only while a card of the page asks for it
// (`allowsKey`), so the other application keeps its typing the rest of the time.
#include <memory>

#include "platform/appkit/Panel.h"

namespace tessaly {

class QuickActionsPanel : public platform::appkit::Panel {
 public:
  // init(contentRect:styleMask:backing:defer:), with allowsKey false.
  static std::shared_ptr<QuickActionsPanel> make(platform::foundation::CGRect contentRect,
                                                 platform::appkit::StyleMask styleMask,
                                                 platform::appkit::BackingStoreType backing, bool defer);

  bool allowsKey = false;

  bool canBecomeKeyWindow() const override { return allowsKey; }
  bool canBecomeMainWindow() const override { return false; }

 private:
  QuickActionsPanel(platform::foundation::CGRect contentRect, platform::appkit::StyleMask styleMask,
                    platform::appkit::BackingStoreType backing, bool defer)
      : Panel(contentRect, styleMask, backing, defer) {}
};

}  // namespace tessaly
