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

// Reads one native message; absent at the end of input or on a malformed frame.
// Frames above 64 MiB are refused, as the browsers refuse them.
std::optional<std::string> readNativeMessage(std::istream& in);
void writeNativeMessage(std::ostream& out, const std::string& json);

}  // namespace platform::services
