#pragma once
// Switches that make requests of the simulated desktop misbehave, so that every fallback of the
// callers can be reached: fail with a chosen error, succeed without a value, answer late, or
// answer wrong (a transformed answer).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim/Element.h"

namespace platform::sim {

enum class Op { any, get, parameterized, set, settable, action, names, position, observe };

struct Fault {
  // Which requests: every field left empty matches everything.
  Op op = Op::any;
  std::optional<std::int32_t> pid;
  std::shared_ptr<Element> element;
  std::string name;  // attribute, parameterized attribute or action; empty: any
  // What happens, in this order: the delay, then the error, or no value, or the wrong answer
  // made from the real one.
  double delay = 0;
  std::optional<AXError> error;
  bool noValue = false;
  std::function<Answer(const Answer& real, const Value* parameter)> wrong;
  // How many matching requests it affects; -1: all.
  std::int64_t times = -1;
};

}  // namespace platform::sim
