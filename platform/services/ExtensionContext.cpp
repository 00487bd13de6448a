#include "platform/services/ExtensionContext.h"

#include <cstring>

namespace platform::services {

void NSExtensionContext::completeRequest(std::vector<NSExtensionItem> items) {
  ++completions_;
  if (completed_) return;
  completed_ = true;
  returned_ = std::move(items);
}

std::optional<std::string> readNativeMessage(std::istream& in) {
  std::uint32_t length = 0;
  if (!in.read(reinterpret_cast<char*>(&length), sizeof length)) return std::nullopt;
  constexpr std::uint32_t kLimit = 64u << 20;
  if (length > kLimit) return std::nullopt;
  std::string body(length, '\0');
  if (length && !in.read(body.data(), length)) return std::nullopt;
  return body;
}

void writeNativeMessage(std::ostream& out, const std::string& json) {
  auto length = static_cast<std::uint32_t>(json.size());
  out.write(reinterpret_cast<const char*>(&length), sizeof length);
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.flush();
}

}  // namespace platform::services
