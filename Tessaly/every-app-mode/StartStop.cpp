// Every-app mode's objects: made in their order when the mode starts (the engine, then with
// checking on the runtime, the checker, the overlays and quick actions, joined by the engine's
// field-change callback), stopped and let go when it stops.
#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "core/FatalError.h"
#include "core/UsageEvents.h"
#include "every-app-mode/EveryAppModeObjects.h"
#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "overlays/EveryAppChecker.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;

namespace {
pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }
}  // namespace

void AppDelegate::startEveryApp() {
  if (everyApp) return;
  const bool probeOnly = defaults().boolForKey("everyAppProbe");
  const bool checking = everyAppOn();
  if (!probeOnly && !checking) return;

  LogCallback write = everyAppLog(logURL);

  auto engine = std::make_shared<EveryAppEngine>(true, write);
  const bool trusted = platform::ax::AXIsProcessTrusted();
  engine->log(everyAppStartLine(trusted, checking));
  if (!trusted) {
    if (checking)
      offerEveryAppWelcome();
    else
      platform::ax::AXIsProcessTrustedWithOptions(true);
  }
  engine->onTrusted = [] { record("app_every_app_allowed"); };

  if (checking) {
    const bool inspectable = defaults().boolForKey("everyAppInspect");
    // Every component writes into the one every-app log through the engine's writer, which
    // never changes; the components hold the writer itself, not the engine.
    const LogCallback forward = engine->log;
    auto made = ExtensionRuntime::make(false, inspectable, forward);
    SentenceStore::LoadFailure failure = SentenceStore::LoadFailure::missing;
    auto madeChecker = EveryAppChecker::make(made, forward, &failure);
    // The bundle cannot check without its sentence-store script.
    if (!madeChecker) fatalError(SentenceStore::message(failure));
    makeEveryAppOverlays(*this, madeChecker, engine, forward);

    std::weak_ptr<AppDelegate> weak = weakSelf();
    made->onOpenSettings = [weak] {
      if (auto self = weak.lock()) openStatusMenu(*self);
    };
    made->start();

    FieldForwarder toQuickActions = makeEveryAppQuickActions(*this, made, engine, madeChecker, forward);
    std::weak_ptr<EveryAppChecker> weakChecker = madeChecker;
    engine->onChange = [weakChecker, toQuickActions](const std::shared_ptr<FocusedField>& field) {
      if (auto checkerNow = weakChecker.lock()) checkerNow->fieldChanged(field);
      if (toQuickActions) toQuickActions(field);
    };
    runtime = made;
    checker = madeChecker;
  }

  engine->start();
  everyApp = engine;
}

void AppDelegate::stopEveryApp() {
  if (everyApp) {
    everyApp->stop();
    // Nothing of this run may be called again, even by a notice already on its way.
    everyApp->onChange = nullptr;
    everyApp->onTrusted = nullptr;
  }
  stopEveryAppQuickActions(*this);
  stopEveryAppOverlays(*this);
  if (runtime) runtime->stop();
  everyApp.reset();
  overlays.reset();
  runtime.reset();
  checker.reset();
}

}  // namespace tessaly
