#pragma once
// Panels (NSPanel): windows for auxiliary content. A panel may float above other windows,
// become key only when a view needs keyboard input, and (with the non-activating style) take
// clicks without activating the application.
#include <memory>

#include "platform/appkit/Window.h"

namespace platform::appkit {

class Panel : public Window {
 public:
  static std::shared_ptr<Panel> make(foundation::CGRect contentRect, StyleMask styleMask,
                                     BackingStoreType backing = BackingStoreType::buffered,
                                     bool defer = true);

  bool isFloatingPanel() const { return floating_; }
  // A floating panel sits at the floating level; turning it off puts it back at normal.
  void setFloatingPanel(bool floating);
  bool becomesKeyOnlyIfNeeded() const { return becomesKeyOnlyIfNeeded_; }
  void setBecomesKeyOnlyIfNeeded(bool b) { becomesKeyOnlyIfNeeded_ = b; }
  bool worksWhenModal() const { return worksWhenModal_; }
  void setWorksWhenModal(bool b) { worksWhenModal_ = b; }
  bool isNonactivating() const { return (styleMask() & WindowStyle::nonactivatingPanel) != 0; }

  // Whether the panel may become key; a subclass may say yes for a borderless panel that takes
  // typing. By default: titled or resizable panels, or any panel given canBecomeKey = true.
  bool canBecomeKeyWindow() const override;
  bool canBecomeMainWindow() const override { return false; }
  std::optional<bool> canBecomeKey;

 protected:
  using Window::Window;

 private:
  bool floating_ = false;
  bool becomesKeyOnlyIfNeeded_ = false;
  bool worksWhenModal_ = false;
};

}  // namespace platform::appkit
