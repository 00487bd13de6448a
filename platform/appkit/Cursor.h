#pragma once
// Mouse cursors (NSCursor). Setting one records it as current; the display backend shows it
// over the application's windows.
#include <memory>
#include <string>

namespace platform::appkit {

class Cursor {
 public:
  static std::shared_ptr<const Cursor> arrow();
  static std::shared_ptr<const Cursor> iBeam();
  static std::shared_ptr<const Cursor> pointingHand();
  static std::shared_ptr<const Cursor> crosshair();

  // set(): makes this the current cursor.
  void set() const;
  // The cursor set last (the arrow before any was set).
  static std::shared_ptr<const Cursor> current();
  // How many times any cursor was set (tests).
  static int setCount();
  static void resetRecord();

  // The toolkit's name of the cursor ("default", "text", "pointer", "crosshair").
  const std::string name;
  explicit Cursor(std::string n) : name(std::move(n)) {}
};

}  // namespace platform::appkit
