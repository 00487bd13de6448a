// Content pages: their messages relayed to the background scripts under full ids, and what
// comes back for a full id routed to the page that owns it.
#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimeSystem.h"

namespace tessaly {
namespace pf = platform::foundation;

// The page is held weakly, so the caller keeps it alive. A second page with the same id takes over
// the entry.
void ExtensionRuntime::attach(const std::shared_ptr<RuntimeContent>& page) {
  if (!page) return;
  contents_[page->pageId()] = WeakContent{page};
}

// Closes the ports the page left open, so the scripts hear of each one. The bar in the prefix
// keeps page "p1" from matching a port of page "p10", such as "p10|3".
void ExtensionRuntime::detach(const RuntimeContent& page) {
  const std::string id = page.pageId();
  contents_.erase(id);
  const std::string prefix = id + "|";
  for (auto it = contentPorts_.begin(); it != contentPorts_.end();) {
    if (it->compare(0, prefix.size(), prefix) == 0) {
      // The call reads the id through the iterator, so it must come before the erase.
      call("portClosed", {*it});
      it = contentPorts_.erase(it);
    } else {
      ++it;
    }
  }
}

// Splits at the first bar, which is enough because a page id has none: "p1|a|b" gives page "p1"
// and its own id "a|b". Empty when there is no bar, the page is not attached, or it is already
// gone.
std::optional<std::pair<std::shared_ptr<RuntimeContent>, std::string>> ExtensionRuntime::content(
    const std::string& fullId) const {
  std::size_t bar = fullId.find('|');
  if (bar == std::string::npos) return std::nullopt;
  auto it = contents_.find(fullId.substr(0, bar));
  if (it == contents_.end()) return std::nullopt;
  auto page = it->second.page.lock();
  if (!page) return std::nullopt;
  return std::make_pair(std::move(page), fullId.substr(bar + 1));
}

// False means the kind is absent or unknown. A known kind with missing fields is dropped and still
// returns true.
bool ExtensionRuntime::fromContent(RuntimeContent& page, const pf::Object& message) {
  pf::Value body(message);
  auto kind = body.string("kind");
  if (!kind) return false;
  const std::string& k = *kind;
  auto fullId = [&](const char* field) -> std::optional<std::string> {
    auto inner = body.string(field);
    if (!inner) return std::nullopt;
    return page.pageId() + "|" + *inner;
  };

  if (k == "contentConnect") {
    if (auto id = fullId("portId")) {
      contentPorts_.insert(*id);
      // A refused port is closed on the page at once, as if the scripts had closed it.
      if (!call("connect", {*id, body.string("name").value_or(""),
                            pf::Object{{"url", std::string(BASE_URL) + CONTENT_PAGE}}})) {
        contentPorts_.erase(*id);
        // The page knows only its own id, so it gets that one without the prefix.
        page.deliver("portClosed", {*body.string("portId")});
      }
    }
  } else if (k == "contentPort") {
    const pf::Value* inner = body.find("message");
    if (auto id = fullId("portId"); id && inner) call("portMessage", {*id, *inner});
  } else if (k == "contentPortClosed") {
    if (auto id = fullId("portId")) {
      // Forgotten here so that a later detach does not report the port closed again.
      contentPorts_.erase(*id);
      call("portClosed", {*id});
    }
  } else if (k == "contentSend") {
    // A missing message is sent on as null, whereas a port message without one is dropped.
    const pf::Value* inner = body.find("message");
    // A refused request is answered with no response, as the scripts may answer one.
    if (auto id = fullId("id"); id && !call("message", {*id, inner ? *inner : pf::Value(), pf::Object{}}))
      page.deliver("reply", {*body.string("id"), pf::Value()});
  } else if (k == "storageWrite") {
    const pf::Value* changes = body.find("changes");
    // Passed on unchanged, so the page must already use the "newValue" form that setStorage
    // builds.
    if (changes && changes->asObject()) call("storageWrite", {*changes});
  } else if (k == "clipboard") {
    std::optional<std::string> html = body.string("html");
    // Empty HTML counts as none.
    if (html && html->empty()) html.reset();
    if (auto& write = runtimeSystem().writePasteboard) write(html, body.string("text").value_or(""));
  } else if (k == "open" || k == "openSettings" || k == "log" || k == "errorLog") {
    received(body);
  } else {
    return false;
  }
  return true;
}

}  // namespace tessaly
