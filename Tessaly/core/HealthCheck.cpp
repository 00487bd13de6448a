// The two-second health poll of llama-server: 503 means it is still loading, 200 that it is
// ready, and the first 200 after another state runs the owed speed check.
#include "AppDelegate.h"
#include "core/ModelServer.h"
#include "core/Settings.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/net/URLSession.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace net = platform::net;

void AppDelegate::checkHealth() {
  if (!server || !server->isRunning()) return;
  net::URLRequest request(modelserver::serverURL(settings::modelServerPort(), "/health"),
                          modelserver::kHealthTimeout);
  std::weak_ptr<AppDelegate> weak = weakSelf();
  // The answer belongs to the process it was asked of; by the time it comes, a switch of model
  // may have started another one, which must not be called ready on the old one's word.
  std::weak_ptr<pf::Process> asked = server;
  auto task = net::URLSession::shared()->dataTask(
      std::move(request),
      [weak, asked](std::string, std::optional<net::HTTPURLResponse> response, std::optional<pf::Error>) {
        const int status = response ? response->statusCode : 0;
        pf::mainAsync([weak, asked, status] {
          auto self = weak.lock();
          if (!self || !self->server || !self->server->isRunning()) return;
          if (self->server != asked.lock()) return;
          if (status == 503) {
            self->setState(ModelState::loading());
          } else if (status == 200) {
            const bool wasReady = self->modelState.kind == ModelState::Case::ready;
            self->setState(ModelState::ready());
            if (!wasReady) self->runSpeedCheckIfPending();
          }
        });
      });
  task->resume();
}

}  // namespace tessaly
