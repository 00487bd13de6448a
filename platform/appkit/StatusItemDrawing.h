#pragma once
// Internal to the layer: what both ways of showing a status item (the tray item on the bus and
// the strip on the screen) draw from the model.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "platform/appkit/AttributedString.h"

namespace platform::appkit {

class Image;
class Menu;
class MenuItem;

// The image rendered in that appearance, as a pixbuf (null when empty); the caller unrefs it.
GdkPixbuf* pixbufOf(const Image& image, Appearance appearance, double scale = 1);
// The appearance a panel of this desktop most likely has: dark when the GTK theme is dark.
Appearance panelAppearance();
// A row's text as a person reads it: the attributed title's text or the title, the subtitle on
// a second line, and for a custom view (the download row) what it says it shows.
std::string rowText(const MenuItem& row);
// What the rows of a menu show, to tell a change from none cheaply.
std::string menuSignature(const Menu& menu);
// Whether a row can be chosen.
bool rowEnabled(const MenuItem& row);

}  // namespace platform::appkit
