#pragma once
// Content pages: web pages of the application that act as content scripts of the extension and
// reach the background scripts through the runtime, which relays for them under full ids
// (page id, "|", the page's own id).
#include <memory>
#include <string>

#include "platform/foundation/Json.h"

namespace tessaly {

class RuntimeContent {
 public:
  virtual ~RuntimeContent() = default;
  // Unique among attached pages; never contains "|".
  virtual std::string pageId() const = 0;
  // Hands the page a call of its __qivRuntime object (without waiting for the page).
  virtual void deliver(const std::string& function, const platform::foundation::Array& arguments) = 0;
};

// The runtime's entry for an attached page: attaching never keeps a page alive.
struct WeakContent {
  std::weak_ptr<RuntimeContent> page;
};

}  // namespace tessaly
