#pragma once
// Internal to the layer: what a window's display backend does. The GTK backend shows a visible
// window on screen, draws its views and layers, embeds web views and feeds the pointer and
// the keyboard back as events. Without a display no backend is made and windows only record.
#include <memory>

namespace platform::appkit {

class Window;
class View;

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Frame, level, opacity, alpha, input and visibility follow the model.
  virtual void sync() = 0;
  // The views (or their layers) changed: draw again soon.
  virtual void redraw() = 0;
  // The content view changed (web views are embedded anew).
  virtual void contentChanged() = 0;
  // The cursor changed.
  virtual void cursorChanged() = 0;
  // The window became or stopped being the key window: the toolkit's keyboard focus follows,
  // and goes back where it was when the window lets go of it.
  virtual void keyChanged() = 0;
  virtual void* nativeWindow() const = 0;

  // What drawing has cost so far, in pixels (tests): of the window's own image drawn and read
  // back to find its shapes, of its web pages pictured for theirs, and of the window painted on
  // the screen.
  struct Work {
    long long contentRead = 0;
    long long pagesPictured = 0;
    long long painted = 0;
  };
  virtual Work work() const { return {}; }

  // A backend for the window, or null when nothing can be shown here (no display, or drawing
  // switched off with TESSALY_NO_DISPLAY=1).
  static std::unique_ptr<WindowBackend> make(Window& window);
  // Whether windows are drawn on a display in this process.
  static bool available();
};

}  // namespace platform::appkit
