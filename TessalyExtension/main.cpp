// The extension host: the browser's native-messaging channel on standard input and output.
// Each message is handed to the handler, which completes it with exactly one reply.
#include <iostream>

#include "SafariWebExtensionHandler.h"
#include "platform/foundation/Json.h"

int main() {
  namespace pf = platform::foundation;
  namespace ps = platform::services;
  std::ios::sync_with_stdio(false);
  std::string problem;
  while (auto text = ps::readNativeMessage(std::cin, &problem)) {
    // The message is the user info of the one input item; an unreadable one still gets an
    // answer, as the handler gives for an item without a message.
    std::vector<pf::Value> items;
    if (auto message = pf::parseJSON(*text))
      items.emplace_back(pf::Object{{"userInfo", pf::Object{{ps::SFExtensionMessageKey, *message}}}});
    ps::NSExtensionContext context(std::move(items));
    tessaly::SafariWebExtensionHandler().beginRequest(context);
    pf::Value reply = pf::Object{};
    if (!context.returnedItems().empty() && context.returnedItems()[0].userInfo)
      if (auto it = context.returnedItems()[0].userInfo->find(ps::SFExtensionMessageKey);
          it != context.returnedItems()[0].userInfo->end())
        reply = it->second;
    ps::writeNativeMessage(std::cout, pf::serializeJSON(reply).value_or("{}"));
  }
  if (!problem.empty()) {
    // The channel can't be read on from here: say why, so the browser's log shows more than a
    // host that went away.
    std::cerr << "TessalyExtension: " << problem << "; ending\n";
    return 1;
  }
  return 0;
}
