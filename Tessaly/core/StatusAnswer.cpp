// The delegate's side of the status server: its routes and the JSON it answers with.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "AppDelegate.h"
#include "core/Hardware.h"
#include "core/ModelCatalog.h"
#include "core/ModelChoice.h"
#include "core/ModelFiles.h"
#include "core/StatusServer.h"
#include "platform/foundation/Json.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {

// Room left beside a model's file before a choice of it may start a download: two thousand
// million bytes, not 2 GiB.
constexpr std::int64_t kFreeSpaceMargin = 2'000'000'000;

std::string serialized(const pf::Value& value) {
  auto text = pf::serializeJSON(value);
  return text ? *text : std::string("{}");
}

const char* stateWord(ModelState::Case kind) {
  switch (kind) {
    case ModelState::Case::downloading:
      return "downloading";
    case ModelState::Case::starting:
      return "starting";
    case ModelState::Case::loading:
      return "loading";
    case ModelState::Case::ready:
      return "ready";
    case ModelState::Case::failed:
      return "failed";
  }
  return "failed";
}

// Whether the model's file would not fit beside the margin (a size near the integer range's end
// cannot fit at all, and must not overflow the sum).
bool lacksSpaceFor(const ModelChoice& model) {
  const std::int64_t free = Hardware::freeBytes();
  if (model.bytes > std::numeric_limits<std::int64_t>::max() - kFreeSpaceMargin) return true;
  return free < model.bytes + kFreeSpaceMargin;
}

}  // namespace

void AppDelegate::startStatusServer() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  statusServer = std::make_shared<StatusServer>([weak](const StatusRequest& request) {
    if (auto self = weak.lock()) return self->answerStatusRequest(request);
    return StatusResponse{404, "{}"};
  });
  statusServer->start();
}

StatusResponse AppDelegate::answerStatusRequest(const StatusRequest& request) {
  if (request.method == "GET" && (request.path == "/status" || request.path == "/"))
    return {200, statusJSON()};
  if (request.method == "GET" && request.path == "/models") return {200, modelsJSON()};
  if (request.method != "POST" || request.path != "/model") return {404, "{}"};

  // The choice of model: only the browser extension may make it.
  if (!StatusServer::isAllowedOrigin(request.origin)) return {403, "{}"};
  auto body = pf::parseJSON(request.body);
  const pf::Value* id = body ? body->find("id") : nullptr;
  if (!id || !id->isString()) return {400, "{}"};
  const ModelChoice* found = nullptr;
  for (const auto& entry : MODELS()) {
    if (entry.id == *id->asString() && Hardware::isOffered(entry)) {
      found = &entry;
      break;
    }
  }
  if (!found) return {400, "{}"};
  const ModelChoice model = *found;
  if (!localModelFile(model) && lacksSpaceFor(model)) {
    showDiskFull(model);
    return {507, "{}"};
  }
  switchModel(model);
  return {200, statusJSON()};
}

std::string AppDelegate::statusJSON() {
  pf::Object status{
      {"model", currentModel().name},
      {"state", stateWord(modelState.kind)},
  };
  if (modelState.kind == ModelState::Case::downloading) {
    status["received"] = modelState.received;
    status["total"] = modelState.total;
    status["paused"] = modelState.paused;
  }
  return serialized(status);
}

std::string AppDelegate::modelsJSON() {
  const ModelChoice recommended = Hardware::recommended();
  pf::Array models;
  for (const auto& entry : MODELS()) {
    if (!Hardware::isOffered(entry)) continue;
    const char* fit = entry.id == recommended.id      ? "recommended"
                      : Hardware::tier() < entry.tier ? "heavy"
                                                      : "ok";
    models.push_back(pf::Object{
        {"id", entry.id},
        {"name", entry.name},
        {"bytes", entry.bytes},
        {"note", entry.noteKey},
        {"fit", fit},
        {"downloaded", localModelFile(entry).has_value()},
    });
  }
  return serialized(pf::Object{
      {"models", std::move(models)},
      {"current", currentModel().id},
      {"memoryGB", Hardware::memoryGB()},
  });
}

}  // namespace tessaly
