#pragma once
// The requests about an object's text that would otherwise cost a call per line or per character:
// the text itself, its lines, the box of a range, and its attribute runs with links. Offsets given
// are characters; answers count UTF-16 units of the text.
//
// The text of an object is kept once read, and dropped when the application says it changed
// (object:text-changed). An application is trusted to say so only once it has been heard sending
// events since they were last registered; until then its text is read again for every request,
// and what was learnt about its lines is kept only while the text read is the same. Lines come
// from the text (its line breaks) and from the application's own answer for the one line asked
// about, never from a walk over the document.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atspi/Objects.h"
#include "platform/ax/Accessibility.h"

namespace platform::atspi {

// One reading of an object's whole text, with what offsets need.
struct TextState {
  std::u16string text;
  std::int64_t characters = 0;
  // Surrogate pairs make characters and UTF-16 units differ; without them both are the same.
  bool pairs = false;
  // Where each hard line starts (characters): 0, and after every line break.
  std::vector<std::int64_t> hardStarts;
  // Every reading that differs from the one kept before it gets a serial of its own.
  std::uint64_t serial = 0;

  std::int64_t units(std::int64_t characterOffset) const;
  std::int64_t toCharacters(std::int64_t unitOffset, bool roundUp = false) const;
  std::pair<std::int64_t, std::int64_t> unitRange(std::int64_t start, std::int64_t end) const;
  std::pair<std::int64_t, std::int64_t> characterRange(std::int64_t location, std::int64_t length) const;
};
using Text = std::shared_ptr<const TextState>;
Text makeText(std::u16string text);

// The whole text of `n`, kept or read now; null when the read failed (`c` tells why).
Text wholeText(Call& c, const Node& n);
// The kept text when it is known to be current (no call), else null.
Text currentText(const Node& n);
// The serial of the current kept text (see currentText): the same serial is the same text.
std::optional<std::uint64_t> currentSerial(const Node& n);

// A line of the text as [start, end) in characters, and its number: lines are numbered in order
// among the lines known so far (every hard line, and the wrapped lines the application reported),
// so a number and its range always agree, and match the application's own count whenever it
// wraps nothing before that line.
struct Line {
  std::int64_t number = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// The line that holds character `at`: at most one call, none when the line is known.
std::optional<Line> lineAt(Call& c, const Node& n, const Text& text, std::int64_t at);
// Asks for the lines holding each of `offsets` (characters) that are not known yet, all at once
// (Call::methods): lineAt then answers them without a call.
void prefetchLines(Call& c, const Node& n, const Text& text, const std::vector<std::int64_t>& offsets);
// The boxes of non-empty character ranges [start, end), asked all at once, as boundsOf would give
// them; none where a call failed (boundsOf then asks again).
std::vector<std::optional<ax::AXResult>> prefetchBounds(
    Call& c, const Node& n, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
// The line numbered `number`, without a call; none when there is no such line.
std::optional<Line> lineNumbered(const Node& n, const Text& text, std::int64_t number);

// Told by the events thread. An application that sends object events at all has been told which
// events are wanted, text changes among them (they are asked for first).
void heardFrom(const std::string& bus);
// Whether the application has been heard sending object events since they were registered.
bool isHeard(const std::string& bus);
void textChanged(const std::string& bus, const std::string& path);
// The object's box changed (to `width`, when the event told it), so its wrapped lines may have.
void boundsChanged(const std::string& bus, const std::string& path, std::optional<std::int32_t> width);
// This process is about to write the object's text: read it afresh next time.
void textWritten(const Node& n);
// The events were registered again: changes may have gone unheard meanwhile.
void forgetTexts();

// The box of characters [start, end) in Accessibility coordinates; a caret's box is 0 wide.
ax::AXResult boundsOf(Call& c, const Node& n, std::int64_t start, std::int64_t end);
// `r` (UTF-16 units) and the same range as characters [start, end).
ax::AXResult attributedOf(Call& c, const Node& n, const std::u16string& text, foundation::CFRange r,
                          std::int64_t start, std::int64_t end);

}  // namespace platform::atspi
