#pragma once
// Accessibility notifications from the accessibility bus's events. One thread of its own listens
// (its own GLib context, so the main loop never waits on the bus); each event becomes the
// notification this system knows and goes to the observers through the main queue, as the
// simulated desktop's do.
//
//   object:text-changed                    AXValueChanged
//   object:text-caret-moved                AXSelectedTextChanged
//   object:text-selection-changed          AXSelectedTextChanged
//   object:state-changed:focused (on), focus:   AXFocusedUIElementChanged
//   window:activate, window:deactivate     AXFocusedWindowChanged
//   window:create                          AXWindowCreated
//   object:bounds-changed                  AXMoved and AXResized
//   the registry's object:children-changed:add of an application's root
//                                          AXWindowCreated on that application element
//
// Only applications that someone observes get handles for their events' objects; a defunct
// object, and every object of a connection that left the bus, is forgotten.
#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::atspi {

bool isObservable(std::string_view notification);
// Starts listening, once; applications are told which events are wanted, so they send them.
void startEvents();
// Told the process of each window:activate, on the main thread.
void setActivationListener(std::function<void(std::int32_t pid)> listener);

}  // namespace platform::atspi
