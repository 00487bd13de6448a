#pragma once
// A bundle of our own for runtime tests: Contents/Resources/runtime with the runtime pages and
// Contents/PlugIns/TessalyExtension.appex/Contents/Resources with a small extension, a private
// home, recording web views, and the runtime's system hooks recorded instead of carried out.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension-runtime/ExtensionRuntime.h"
#include "extension-runtime/RuntimeSystem.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/webkit/RecordingWebView.h"
#include "support/TempHome.h"

namespace tessaly::testing {

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(platform::foundation::files::writeAtomically(path, text)) << path;
}

class FakeBundle {
 public:
  FakeBundle() {
    std::filesystem::create_directories(runtimeFolder());
    writeFile(runtimeFolder() / "runtime.html", "<!doctype html><title>runtime</title>");
    writeFile(extension() / "manifest.json", R"({"name":"Test","version":"2.0.0"})");
    writeFile(extension() / "_locales/en/messages.json",
              R"({"hello":{"message":"Hello"},"bye":{"message":"Bye"}})");
    platform::foundation::Bundle::setMainBundlePath(dir_.path() / "Tessaly.app");
  }
  ~FakeBundle() { platform::foundation::Bundle::setMainBundlePath({}); }
  std::filesystem::path contents() const { return dir_.path() / "Tessaly.app/Contents"; }
  std::filesystem::path runtimeFolder() const { return contents() / "Resources/runtime"; }
  std::filesystem::path plugIns() const { return contents() / "PlugIns"; }
  std::filesystem::path extension() const { return plugIns() / "TessalyExtension.appex/Contents/Resources"; }

 private:
  TempDir dir_;
};

// What the runtime asked of the system.
struct SystemRecord {
  std::vector<std::string> opened;
  std::vector<std::pair<std::optional<std::string>, std::string>> pasteboard;
  std::optional<std::string> frontmost;
  std::vector<std::string> languages{"en-US"};
};

class RecordedSystem {
 public:
  RecordedSystem() : saved_(runtimeSystem()) {
    auto r = record;
    runtimeSystem().openURL = [r](const std::string& url) { r->opened.push_back(url); };
    runtimeSystem().writePasteboard = [r](const std::optional<std::string>& html, const std::string& text) {
      r->pasteboard.emplace_back(html, text);
    };
    runtimeSystem().frontmostBundleIdentifier = [r] { return r->frontmost; };
    runtimeSystem().preferredLanguages = [r] { return r->languages; };
  }
  ~RecordedSystem() { runtimeSystem() = saved_; }
  std::shared_ptr<SystemRecord> record = std::make_shared<SystemRecord>();

 private:
  RuntimeSystem saved_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Each case starts as a new launch would: its error reports are not held back by the rate
  // limit that an earlier case in the same program filled.
  RuntimeTest() {
    platform::foundation::UserDefaults::resetStandard();
    resetErrorReports();
  }
  ~RuntimeTest() override { platform::foundation::UserDefaults::resetStandard(); }

  std::shared_ptr<ExtensionRuntime> makeRuntime(bool debug = false) {
    auto lines = lines_;
    return ExtensionRuntime::make(debug, false, [lines](const std::string& line) { lines->push_back(line); });
  }
  // A started runtime whose page said "ready"; the recording is cleared after.
  std::shared_ptr<ExtensionRuntime> readyRuntime(bool debug = false) {
    auto runtime = makeRuntime(debug);
    runtime->start();
    view()->postMessage("qiv", platform::foundation::Object{{"kind", "ready"}, {"version", "2.0.0"}});
    view()->clearRecord();
    lines_->clear();
    return runtime;
  }
  std::shared_ptr<platform::webkit::RecordingWebView> view() { return webkit.last(); }
  void post(platform::foundation::Object message) { view()->postMessage("qiv", std::move(message)); }
  // The calls evaluated in the page, as "fn <json args>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& script : view()->evaluatedScripts()) {
      const std::string head = "__qivRuntime.";
      const std::string mid = ".apply(__qivRuntime, ";
      auto at = script.find(mid);
      if (script.rfind(head, 0) != 0 || at == std::string::npos) {
        out.push_back("? " + script);
        continue;
      }
      std::string fn = script.substr(head.size(), at - head.size());
      std::string args = script.substr(at + mid.size());
      if (args.size() >= 4 && args.compare(args.size() - 4, 4, "); 0") == 0) args.resize(args.size() - 4);
      out.push_back(fn + " " + args);
    }
    return out;
  }
  const std::vector<std::string>& lines() const { return *lines_; }

  TempHome home;
  FakeBundle bundle;
  RecordedSystem system;
  platform::webkit::RecordingWebKit webkit;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace tessaly::testing
