#pragma once
// Answers an application gave within one stretch of the main loop's work (MainLoop::stretch),
// given again when the same thing is asked again in that stretch. One piece of work (following
// a field, drawing its marks) asks the same few things many times over (an object's box, its
// role and parent while walking up to its window, the visible range); each is a blocking call
// to a program that may be busy, and within one stretch the second answer tells nothing the
// first did not. A write or an action of this process, a sleep and the next turn of the loop end
// the stretch, so whatever follows them is asked afresh.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/ax/Accessibility.h"

namespace platform::atspi {

// What was asked: an attribute, a parameterized attribute with an integer or range parameter,
// whether an attribute can be set, or the names an element has.
struct Question {
  enum class Kind : std::uint8_t { attribute, parameterized, settable, names };
  Kind kind = Kind::attribute;
  ax::AXUIElement element;
  std::string_view name;
  std::int64_t first = 0, second = 0;  // the parameter, when there is one
};

using Answer = std::variant<ax::AXResult, ax::AXSettable, ax::AXNames>;

// The answer given earlier in this stretch, if any.
std::optional<Answer> answeredBefore(const Question& q);
// Keeps an answer for the rest of the stretch (nothing, off the main loop's thread).
void answered(const Question& q, const Answer& a);
// Whether the parameter of a parameterized attribute can be part of a question.
std::optional<Question> parameterizedQuestion(const ax::AXUIElement& element, std::string_view name,
                                              const ax::Value& p);
// This process changed something in another application: the stretch ends, and nothing answered
// before is given again.
void forgetAnswers();

}  // namespace platform::atspi
