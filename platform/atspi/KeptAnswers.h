#pragma once
// Answers about where an application's objects stand and which one has the focus, kept so that a
// field followed with nothing changing costs no more than one call now and then.
//
// Only an application heard sending events is trusted (TextQueries.h): anything of it that can
// move or change things (text, caret, bounds, states, children, focus, windows) drops all that
// was kept of it, and so do this process's own writes and actions.
//
// A window moved or a text scrolled may send no event at all. What tells then is the box of a
// range of text, which is always asked afresh: a box that differs from the one last measured
// for the same range drops what was kept. Boxes of objects and offsets at points are therefore
// answered from what was kept only while such boxes keep being measured (at least every
// 1.5 s) and stay where they were; once nobody measures, they are asked afresh again. The
// focus does not move with the window and needs no measuring.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/atspi/Objects.h"

namespace platform::atspi {

// What was heard of an application, as a number: an answer read while the number stayed the
// same may be kept.
std::uint64_t heardSerial(const std::string& bus);

// The box of an object (GetExtents), kept or read now through `c`.
std::optional<Box> keptExtentsOf(Call& c, const Node& n);
// The character offset at a root-window point (GetOffsetAtPoint), kept or read now; -1 when the
// application says none.
std::int32_t keptOffsetAt(Call& c, const Node& n, std::int32_t x, std::int32_t y);

// The focused object of an application as focusedIn() found it, kept until the application sends
// any event, and only while it is the object the last focus event named.
std::optional<Node> keptFocus(const Node& app);
// Keeps the answer if nothing was heard of the application since `serial` was taken.
void keepFocus(const Node& app, std::uint64_t serial, const Node& focus);

// A box of characters [start, end) of `n` just read from the application (root coordinates):
// compared with the last one of the same range, it tells whether anything moved.
void rangeMeasured(const Node& n, std::int64_t start, std::int64_t end, const Box& box);

// Told by the events thread: the application sent an event (its member and detail, as
// "StateChanged" and "checked"). States that only mark a control (checked, pressed, sensitive...)
// move nothing; some toolkits send those by the dozen whenever their tree is searched.
void heardChange(const std::string& bus, const std::string& member, const std::string& detail);
// This process wrote into the application or acted on it.
void touched(const std::string& bus);
// The events were registered again, or the connection left: nothing kept is trusted.
void forgetKept();
void forgetKept(const std::string& bus);

// Seconds after the last range box measured during which kept boxes are answered.
inline constexpr double kMeasuredWithin = 1.5;

}  // namespace platform::atspi
