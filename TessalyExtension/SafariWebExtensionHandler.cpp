#include "SafariWebExtensionHandler.h"

#include "core/UsageEvents.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace ps = platform::services;

void SafariWebExtensionHandler::beginRequest(ps::NSExtensionContext& context) {
  pf::Object reply;
  const pf::Object* message = nullptr;
  if (!context.inputItems.empty())
    if (const pf::Object* item = context.inputItems.front().asObject())
      if (auto info = item->find("userInfo"); info != item->end() && info->second.asObject())
        if (auto m = info->second.asObject()->find(ps::SFExtensionMessageKey);
            m != info->second.asObject()->end() && m->second.asObject())
          message = m->second.asObject();
  if (message) {
    auto type = message->find("type");
    const std::string* kind = type != message->end() ? type->second.asString() : nullptr;
    if (kind && *kind == "take-app-events") {
      // The whole reply stays within what a browser takes from a host; the events that don't
      // fit stay queued for the next ask rather than being taken and then dropped with it.
      constexpr std::size_t kEnvelope = sizeof(R"({"events":})") - 1;
      pf::Array events;
      for (auto& event : takeAppEvents(ps::kNativeReplyLimit - kEnvelope))
        events.emplace_back(std::move(event));
      reply = {{"events", std::move(events)}};
    } else if (kind && *kind == "open-app") {
      reply = {{"opened", openApp()}};
    }
  }
  ps::NSExtensionItem item;
  item.userInfo = pf::Object{{ps::SFExtensionMessageKey, reply}};
  context.completeRequest({item});
}

bool SafariWebExtensionHandler::openApp() {
  auto app = pf::Bundle::main().bundlePath().parent_path().parent_path().parent_path();
  if (app.extension() != ".app") return false;
  // The start happens here, before the answer: the host may leave as soon as its input ends.
  // A start that failed is known at once and is not answered as opened.
  return platform::appkit::NSWorkspace::shared().open(
      "lumora://open?from=safari", app, {}, [](std::optional<pf::Error> error) {
        if (error) pf::systemLog("[vrel] opening the app failed: " + error->localizedDescription());
      });
}

}  // namespace tessaly
