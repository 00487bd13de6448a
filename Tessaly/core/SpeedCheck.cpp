// The one measurement of an automatically chosen model: ten sentences to correct, timed; a model
// slower than 4 s a sentence gives way to the next smaller entry, which is measured in its turn.
#include "AppDelegate.h"
#include "core/Hardware.h"
#include "core/Localization.h"
#include "core/ModelChoice.h"
#include "core/ModelServer.h"
#include "core/Settings.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLSession.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace net = platform::net;

namespace {
pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }
}  // namespace

void AppDelegate::runSpeedCheckIfPending() {
  // The stored flag says a measurement is owed and outlives a restart of the application;
  // speedCheckRunning keeps a second request from starting while one is under way.
  if (!defaults().boolForKey("speedCheckPending") || speedCheckRunning) return;
  speedCheckRunning = true;
  // A copy travels with the request, so the result can be matched to the model it was measured on
  // even if the choice changes meanwhile.
  ModelChoice model = currentModel();

  net::URLRequest request(modelserver::serverURL(settings::modelServerPort(), "/v1/chat/completions"),
                          modelserver::kSpeedTimeout);
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  if (auto body = pf::serializeJSON(modelserver::speedCheckBody(model.alias))) request.httpBody = *body;

  const double start = pf::clock().uptime();
  std::weak_ptr<AppDelegate> weak = weakSelf();
  auto task = net::URLSession::shared()->dataTask(
      std::move(request), [weak, model, start](std::string, std::optional<net::HTTPURLResponse> response,
                                               std::optional<pf::Error> error) {
        const bool ok = !error && response && response->statusCode == 200;
        // The time covers the whole request and is taken before the hop to the main queue, so
        // waiting there does not count. With ten sentences, 50 s gives 5 s each, which is over the
        // limit of 4 s.
        const double perSentence = (pf::clock().uptime() - start) / modelserver::kSpeedSentences;
        // The delegate's state is changed on the main queue, and the weak pointer lets the
        // delegate go away during the request.
        pf::mainAsync([weak, model, ok, perSentence] {
          if (auto self = weak.lock()) self->finishSpeedCheck(model, ok, perSentence);
        });
      });
  task->resume();
}

void AppDelegate::finishSpeedCheck(const ModelChoice& model, bool ok, double perSentence) {
  // Cleared before the early returns, or a failed check would block all later ones.
  speedCheckRunning = false;
  if (!ok) return;  // still owed: measured the next time the server becomes ready
  // The user may have switched models during the measurement; the result then says nothing about
  // the present one, and the pending flag is left as it is.
  if (model.id != currentModel().id) return;
  if (!defaults().boolForKey("speedCheckPending")) return;
  defaults().set("speedCheckPending", false);

  // Empty when there is no smaller entry; the model then stays, however slow it is.
  std::optional<ModelChoice> smaller = Hardware::smaller(model);
  const bool stepDown = perSentence > modelserver::kSlowPerSentence && smaller.has_value();
  record("app_model_speed_checked", {{"model", model.alias},
                                     {"sentence_ms", modelserver::sentenceMilliseconds(perSentence)},
                                     {"stepped_down", stepDown},
                                     {"ram_gb", Hardware::memoryGB()},
                                     {"intel", true},
                                     {"gpu_cores", 0}});
  if (!stepDown) return;

  defaults().set("model", smaller->id);
  // Owed again for the smaller model, so stepping down can repeat until a model is fast enough or
  // none smaller is left.
  defaults().set("speedCheckPending", true);
  if (noticeItem) {
    noticeItem->title = L("safari_app_model_stepped_down", {smaller->name});
    noticeItem->hidden = false;
  }
  refreshModelChecks();
  // The flag brackets the deliberate stop and is cleared before startModel(), so it does not cover
  // the new server.
  stopping = true;
  stopServer();
  server.reset();
  stopping = false;
  startModel();
}

}  // namespace tessaly
