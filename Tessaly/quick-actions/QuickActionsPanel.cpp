/*
 * Creates the quick-actions panel, already owned by a shared pointer and with its keyboard
 * permission still off.
 */
#include "quick-actions/QuickActionsPanel.h"

namespace tessaly {

std::shared_ptr<QuickActionsPanel> QuickActionsPanel::make(platform::foundation::CGRect contentRect,
                                                           platform::appkit::StyleMask styleMask,
                                                           platform::appkit::BackingStoreType backing,
                                                           bool defer) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<QuickActionsPanel>(new QuickActionsPanel(contentRect, styleMask, backing, defer));
}

}  // namespace tessaly
