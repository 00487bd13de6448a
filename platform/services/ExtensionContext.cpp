/*
 * Keeps the first set of reply items given to a request context, and frames JSON text on a byte
 * stream as a 32-bit length followed by that many bytes.
 */
#include "platform/services/ExtensionContext.h"

#include <cstring>
#include <string>

namespace platform::services {

void NSExtensionContext::completeRequest(std::vector<NSExtensionItem> items) {
  // Repeated calls are counted too, though only the first call's items are kept, so completions()
  // can exceed one.
  ++completions_;
  if (completed_) return;
  completed_ = true;
  returned_ = std::move(items);
}

std::optional<std::string> readNativeMessage(std::istream& in, std::string* problem) {
  auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  std::uint32_t length = 0;
  if (!in.read(reinterpret_cast<char*>(&length), sizeof length)) {
    if (in.gcount() == 0) return std::nullopt;  // the end of input, between messages
    return refuse("the input ended inside a message's length");
  }
  // Tested before the body is allocated, so a length prefix cannot ask for a buffer above the
  // limit.
  if (length > kNativeMessageLimit)
    return refuse("a message of " + std::to_string(length) + " bytes is larger than the " +
                  std::to_string(kNativeMessageLimit) + " this host takes");
  std::string body(length, '\0');
  // A zero length skips the read and gives an empty string, which differs from the nullopt of a
  // refused frame.
  if (length && !in.read(body.data(), length))
    return refuse("the input ended after " + std::to_string(in.gcount()) + " of a message's " +
                  std::to_string(length) + " bytes");
  return body;
}

void writeNativeMessage(std::ostream& out, const std::string& json) {
  auto length = static_cast<std::uint32_t>(json.size());
  out.write(reinterpret_cast<const char*>(&length), sizeof length);
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.flush();
}

}  // namespace platform::services
