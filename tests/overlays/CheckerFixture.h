#pragma once
// The checker on the simulated desktop with the virtual clock: a bundle of its own whose
// sentence store is a recording script (every call it gets is kept, every answer is set by the
// test), an unstarted runtime whose queued calls show what the checker sent, and document
// structure laid out by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly::testing {

namespace pf = platform::foundation;

// A sentence store that records every call, as [name, arguments...], in `calls`, and answers
// from `answers` (a value, or a function given the arguments).
inline const char* RECORDING_STORE = R"JS(
'use strict';
globalThis.calls = [];
globalThis.answers = {};
function answer(name, args) {
  const a = globalThis.answers[name];
  return typeof a === 'function' ? a(...args) : a;
}
class SentenceStore {}
for (const name of ['clear', 'clearWaiting', 'clearText', 'setText', 'reset', 'remember', 'rememberedTokens',
                    'take', 'checkSummary', 'received', 'request', 'build', 'cardProps', 'groupProps',
                    'outcome', 'dismiss', 'carryOver', 'setPages', 'pageChecking']) {
  SentenceStore.prototype[name] = function (...args) {
    calls.push([name, ...args]);
    return answer(name, args);
  };
}
for (const name of ['checking', 'unavailable']) {
  Object.defineProperty(SentenceStore.prototype, name, {
    get() { calls.push(['get ' + name]); return answer(name, []); },
  });
}
Object.defineProperty(SentenceStore.prototype, 'paged', {
  get() { return this._paged; },
  set(value) { calls.push(['paged', value]); this._paged = value; },
});
globalThis.QIVSentenceStore = {
  SentenceStore,
  pickerToken(...args) { calls.push(['pickerToken', ...args]); return answer('pickerToken', args); },
  badgeGroups(...args) { calls.push(['badgeGroups', ...args]); return answer('badgeGroups', args); },
  pagesOnScreen(count, frame, view, max) {
    const frames = [];
    for (let i = 0; i < count; i++) frames.push(frame(i));
    calls.push(['pagesOnScreen', count, view, max, frames]);
    return answer('pagesOnScreen', [count, view, max, frames]);
  },
};
)JS";

// Document structure and writes as a test lays them out; everything not laid out reads as a
// plain field of its own.
class FakeFields : public EveryAppCheckerFields {
 public:
  std::unordered_map<AXUIElement, bool> paged;
  std::unordered_map<AXUIElement, AXUIElement> page;
  std::unordered_map<AXUIElement, CGRect> viewports;
  std::unordered_map<AXUIElement, std::vector<AXUIElement>> bodies;
  std::unordered_map<AXUIElement, CGRect> badgeFrames;
  std::unordered_map<AXUIElement, bool> positions;
  struct Walk {
    std::vector<CheckerPart> parts;
    std::vector<AXUIElement> tables;
  };
  std::unordered_map<AXUIElement, Walk> walks;
  std::unordered_map<AXUIElement, std::pair<std::int64_t, std::int64_t>> sizes;
  std::vector<AXUIElement> walked;  // pages walked, in order

  struct Write {
    AXUIElement element;
    CFRange range;
    std::optional<std::u16string> expected;
    std::u16string with;
    FocusedField::Surroundings around;
  };
  std::vector<Write> writes;
  // Results of the next writes, in order; direct when none is left. `note` sets the field's
  // repair note for that write.
  struct Scripted {
    WriteResult result;
    std::optional<std::string> note;
    // Sets the field's other write diagnostics.
    std::function<void(FocusedField&)> effect;
  };
  std::vector<Scripted> results;
  // Runs after each write (a write that lets the main queue run, for instance).
  std::function<void()> duringWrite;

  bool isPaged(FocusedField& f) override { return paged.count(f.element) ? paged[f.element] : false; }
  std::optional<AXUIElement> pageElement(FocusedField& f) override {
    auto it = page.find(f.element);
    if (it == page.end()) return std::nullopt;
    return it->second;
  }
  std::optional<CGRect> viewport(FocusedField& f) override {
    auto it = viewports.find(f.element);
    if (it == viewports.end()) return std::nullopt;
    return it->second;
  }
  std::vector<AXUIElement> documentBodies(FocusedField& f) override {
    auto it = bodies.find(f.element);
    return it == bodies.end() ? std::vector<AXUIElement>() : it->second;
  }
  AXUIElement badgeElement(FocusedField& f) override {
    if (f.givenBox) return *f.givenBox;
    if (auto p = pageElement(f)) return *p;
    return f.element;
  }
  std::optional<CGRect> visibleBadgeFrame(FocusedField& f) override {
    auto it = badgeFrames.find(badgeElement(f));
    if (it == badgeFrames.end()) return std::nullopt;
    return it->second;
  }
  bool positionsUsable(FocusedField& f) override {
    bool usable = positions.count(f.element) ? positions[f.element] : true;
    if (usable) f.boundsFix = FocusedField::BoundsFix::flipped;
    return usable;
  }
  std::vector<CheckerPart> parts(const AXUIElement& p, CGRect, std::int64_t limit,
                                 std::vector<AXUIElement>& tables) override {
    walked.push_back(p);
    EXPECT_EQ(limit, 60);
    auto it = walks.find(p);
    tables = it == walks.end() ? std::vector<AXUIElement>() : it->second.tables;
    return it == walks.end() ? std::vector<CheckerPart>() : it->second.parts;
  }
  std::pair<std::int64_t, std::int64_t> tableSize(const AXUIElement& table) override {
    auto it = sizes.find(table);
    return it == sizes.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
  }
  WriteResult replace(FocusedField& f, CFRange range, const std::optional<std::u16string>& expected,
                      const std::u16string& with, const FocusedField::Surroundings& around) override {
    writes.push_back({f.element, range, expected, with, around});
    Scripted next{WriteResult::direct, std::nullopt};
    if (!results.empty()) {
      next = results.front();
      results.erase(results.begin());
    }
    f.repairNote = next.note;
    f.pasteWaitMs.reset();
    f.selectShift.reset();
    f.selectNote.reset();
    f.keptLink = false;
    if (next.effect) next.effect(f);
    if (duringWrite) duringWrite();
    return next.result;
  }
};

// A bundle with the runtime pages, a small extension and the given sentence-store script.
class CheckerBundle {
 public:
  explicit CheckerBundle(const std::string& store) {
    auto resources = dir_.path() / "Tessaly.app/Contents/Resources";
    write(resources / "runtime/sentence-store.js", store);
    write(resources / "runtime/runtime.html", "<!doctype html><title>runtime</title>");
    write(
        dir_.path() / "Tessaly.app/Contents/PlugIns/TessalyExtension.appex/Contents/Resources/manifest.json",
        R"({"name":"Test","version":"2.0.0"})");
    pf::Bundle::setMainBundlePath(dir_.path() / "Tessaly.app");
  }
  ~CheckerBundle() { pf::Bundle::setMainBundlePath({}); }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(pf::files::writeAtomically(path, text)) << path;
  }
  // The application's own sentence-store script, as the build put it in the bundle.
  static std::string realStore() {
    auto text = pf::files::read(std::filesystem::path(TESSALY_TEST_BUNDLE) /
                                "Contents/Resources/runtime/sentence-store.js");
    EXPECT_TRUE(text);
    return text.value_or("");
  }

 private:
  TempDir dir_;
};

class CheckerTest : public ::testing::Test {
 protected:
  explicit CheckerTest(const std::string& store = RECORDING_STORE) : bundle_(store) {
    pf::UserDefaults::resetStandard();
    runtime = ExtensionRuntime::make(false, false,
                                     [this](const std::string& line) { runtimeLines.push_back(line); });
    checker = EveryAppChecker::make(
        runtime, [this](const std::string& line) { lines.push_back(line); }, fields);
    EXPECT_TRUE(checker);
    checker->onUpdate = [this] { ++updates; };
  }
  ~CheckerTest() override { pf::UserDefaults::resetStandard(); }

  // ---- The recording store ----
  pf::Value eval(const std::string& script) {
    auto value = checker->store->context().evaluateScript("JSON.stringify(" + script + ")");
    if (!value || !value->isString()) return pf::Value();
    return pf::parseJSON(pf::fromUTF16(*value->toString())).value_or(pf::Value());
  }
  void answer(const std::string& name, const std::string& script) {
    checker->store->context().evaluateScript("answers[" + quoted(name) + "] = " + script + ";");
  }
  // The calls since the last take, each [name, arguments...].
  pf::Array takeCalls() {
    pf::Value all = eval("calls");
    checker->store->context().evaluateScript("calls.length = 0;");
    return all.asArray() ? *all.asArray() : pf::Array();
  }
  static std::vector<std::string> names(const pf::Array& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls)
      if (call.asArray() && !call.asArray()->empty() && (*call.asArray())[0].asString())
        out.push_back(*(*call.asArray())[0].asString());
    return out;
  }
  // The first recorded call of that name, as its argument list.
  static std::optional<pf::Array> find(const pf::Array& calls, const std::string& name) {
    for (const auto& call : calls)
      if (call.asArray() && !call.asArray()->empty() && (*call.asArray())[0] == pf::Value(name))
        return pf::Array(call.asArray()->begin() + 1, call.asArray()->end());
    return std::nullopt;
  }
  static std::string quoted(const std::string& text) { return *pf::serializeJSON(pf::Value(text)); }
  static std::string json(const pf::Value& value) { return pf::serializeJSON(value).value_or("?"); }

  // ---- What reached the runtime ----
  // The runtime's queued calls since the last take, each "function <json arguments>".
  std::vector<std::string> takeSent() {
    std::vector<std::string> out;
    const auto& waiting = runtime->waiting();
    for (std::size_t i = sentSeen_; i < waiting.size(); ++i)
      out.push_back(waiting[i].function + " " + json(pf::Value(waiting[i].arguments)));
    sentSeen_ = waiting.size();
    return out;
  }
  // The check messages posted since the last take.
  std::vector<pf::Value> takeChecks() {
    std::vector<pf::Value> out;
    const auto& waiting = runtime->waiting();
    for (std::size_t i = sentSeen_; i < waiting.size(); ++i)
      if (waiting[i].function == "portMessage" && waiting[i].arguments.size() == 2)
        out.push_back(waiting[i].arguments[1]);
    sentSeen_ = waiting.size();
    return out;
  }
  std::vector<std::string> takeLines() { return std::exchange(lines, {}); }

  // The same checker with FocusedField's own document structure and writing.
  void useLiveFields() {
    checker = EveryAppChecker::make(
        runtime, [this](const std::string& line) { lines.push_back(line); }, EveryAppCheckerFields::live());
    ASSERT_TRUE(checker);
    checker->onUpdate = [this] { ++updates; };
  }

  // Fix-all as the popup starts it, with the main queue run until the run is done: what it
  // gave (none when it never ended).
  std::optional<std::vector<EveryAppChecker::FieldRanges>> fixAll(std::optional<std::int64_t> group,
                                                                  int turns = 100000) {
    std::optional<std::vector<EveryAppChecker::FieldRanges>> got;
    checker->applyAll(group,
                      [&](std::vector<EveryAppChecker::FieldRanges> results) { got = std::move(results); });
    for (int i = 0; i < turns && !got; ++i) clock->runPending();
    return got;
  }

  // A plain field of its own, and a FocusedField made for it.
  SimField plain(std::u16string text, std::string bundleID = "com.example.notes") {
    return makePlainTextArea(*desktop, std::move(text), std::move(bundleID));
  }
  std::shared_ptr<FocusedField> focused(const SimField& f) { return f.focusedField(); }
  // Another text area in the same window as `f`.
  std::shared_ptr<FocusedField> sibling(const SimField& f, std::u16string text,
                                        std::shared_ptr<platform::sim::Element>* made = nullptr) {
    auto element = f.window->makeChild("AXTextArea");
    element->setFrame(pf::CGRectMake(100, 520, 600, 100));
    element->showText({desktop->makeTextStore(std::move(text))});
    if (made) *made = element;
    return std::make_shared<FocusedField>(element->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  }

  TempHome home_;
  CheckerBundle bundle_;
  platform::sim::ScopedDesktop desktop;
  pf::ScopedVirtualClock clock;
  std::shared_ptr<FakeFields> fields = std::make_shared<FakeFields>();
  std::shared_ptr<ExtensionRuntime> runtime;
  std::shared_ptr<EveryAppChecker> checker;
  std::vector<std::string> lines;
  std::vector<std::string> runtimeLines;
  int updates = 0;

 private:
  std::size_t sentSeen_ = 0;
};

}  // namespace tessaly::testing
