#pragma once
// An engine on the simulated desktop with the virtual clock: its log lines, every notice it
// gives its owner (with the tier current at that moment), and small builders of applications
// and bundles on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorReports.h"
#include "every-app/EveryAppEngine.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/sim/Workspace.h"
#include "support/TempHome.h"

namespace tessaly::testing {

using platform::appkit::NSRunningApplication;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
using platform::sim::Element;
using platform::sim::Value;

// A bundle folder with an Info.plist giving the short version, and the named entries of its
// Contents/Frameworks folder.
inline std::filesystem::path makeBundle(const std::filesystem::path& at, const std::string& version,
                                        const std::vector<std::string>& frameworks = {}) {
  std::filesystem::create_directories(at / "Contents");
  std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleShortVersionString</key><string>" +
                      version + "</string></dict></plist>\n";
  platform::foundation::files::writeAtomically(at / "Contents" / "Info.plist", plist);
  for (auto& f : frameworks) std::filesystem::create_directories(at / "Contents" / "Frameworks" / f);
  return at;
}

struct EngineHarness : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  TempDir scratch;
  std::vector<std::string> lines;
  struct Notice {
    std::shared_ptr<FocusedField> field;
    FieldTier tier;
  };
  std::vector<Notice> notices;
  std::shared_ptr<EveryAppEngine> engine;

  void SetUp() override {
    resetErrorReports();
    engine = makeEngine(true);
  }
  void TearDown() override {
    if (engine) engine->stop();
    engine.reset();
  }

  std::shared_ptr<EveryAppEngine> makeEngine(bool probe) {
    auto e = std::make_shared<EveryAppEngine>(probe, [this](const std::string& l) { lines.push_back(l); });
    EveryAppEngine* raw = e.get();
    e->onChange = [this, raw](const std::shared_ptr<FocusedField>& f) {
      notices.push_back({f, raw->currentTier});
    };
    return e;
  }

  static NSRunningApplication running(const std::shared_ptr<sim::Application>& app) {
    return *NSRunningApplication::withProcessIdentifier(app->pid());
  }
  void follow(const std::shared_ptr<sim::Application>& app) { engine->follow(running(app)); }

  // The "[probe] " lines without their prefix.
  std::vector<std::string> probes() const {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.rfind("[probe] ", 0) == 0) out.push_back(l.substr(8));
    return out;
  }
  std::string lastProbe() const {
    auto p = probes();
    return p.empty() ? std::string() : p.back();
  }
  std::size_t countLines(const std::string& prefix) const {
    std::size_t n = 0;
    for (auto& l : probes()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool hasProbe(const std::string& line) const {
    for (auto& l : probes())
      if (l == line) return true;
    return false;
  }

  // An application with one window and a text area of its own bundle identifier, focused.
  SimField textApp(const std::string& bundleID, std::u16string text = u"hello world") {
    auto f = makePlainTextArea(*desktop, std::move(text), bundleID);
    f.app->setFocused(f.field);
    clock->runPending();
    return f;
  }
};

}  // namespace tessaly::testing
