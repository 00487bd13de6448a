#pragma once
// The browser's extension services as the native handler sees them: a request context with
// input items, each carrying the extension's message in its user info under
// SFExtensionMessageKey, completed with the reply items.
//
// Here the host is the browser's native-messaging channel on standard input and output
// (a 32-bit length in native byte order, then that many bytes of UTF-8 JSON, each way).
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"

namespace platform::services {

inline constexpr const char* SFExtensionMessageKey = "message";

struct NSExtensionItem {
  std::optional<foundation::Object> userInfo;
};

class NSExtensionContext {
 public:
  explicit NSExtensionContext(std::vector<foundation::Value> inputItems)
      : inputItems(std::move(inputItems)) {}
  // Each entry stands for one input item; only objects are extension items.
  std::vector<foundation::Value> inputItems;

  void completeRequest(std::vector<NSExtensionItem> items);
  bool completed() const { return completed_; }
  int completions() const { return completions_; }
  const std::vector<NSExtensionItem>& returnedItems() const { return returned_; }

 private:
  bool completed_ = false;
  int completions_ = 0;
  std::vector<NSExtensionItem> returned_;
};

// The largest message a host takes, as the browsers bound what they send to one.
inline constexpr std::uint32_t kNativeMessageLimit = 64u << 20;
// The largest reply a host may send: browsers drop the whole message above it.
inline constexpr std::size_t kNativeReplyLimit = 1u << 20;
// Reads one native message; absent at the end of input or on a malformed frame. Frames above
// kNativeMessageLimit are refused. `problem`, when given, says why a frame was refused or cut
// short, and stays empty at a clean end of input.
std::optional<std::string> readNativeMessage(std::istream& in, std::string* problem = nullptr);
void writeNativeMessage(std::ostream& out, const std::string& json);

}  // namespace platform::services
