// CPU of the checker over a long document: the work done in our own process for one keystroke
// and for one burst of answers, with the application's own sentence-store script, on the
// simulated desktop (no bus calls, so what is measured is the checker's and the script's work).
//
// A text of 1,500 sentences with 200 mistakes is followed; every check request is answered at
// once (a fix for each "teh") until the whole text is checked, each burst timed (CPU time of the main thread)
// from the first answer handed to the checker to the end of the rebuild it causes. Then single keystrokes are
// typed in the middle of the text, each timed from the field change to the end of its rebuild,
// and the answer for the edited sentence is handed back and timed the same way. Last, the field
// is reported again with its text unchanged, as the follow timer does.
//
//   bench_checker_cost [sentences] [mistakes] [keystrokes]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "LongDocumentText.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace {

namespace pf = platform::foundation;
using tessaly::EveryAppChecker;

// The main thread's CPU time: what one turn of the main loop costs, whatever else the machine
// runs meanwhile.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double since(double start) { return cpuNow() - start; }

// The answers to every check message posted since `seen`: a fix for each "teh", nothing else.
std::vector<pf::Object> answers(const tessaly::ExtensionRuntime& runtime, std::size_t& seen) {
  std::vector<pf::Object> out;
  const auto& waiting = runtime.waiting();
  for (; seen < waiting.size(); ++seen) {
    const auto& call = waiting[seen];
    if (call.function != "portMessage" || call.arguments.size() != 2) continue;
    const pf::Value* items = call.arguments[1].find("items");
    if (!items || !items->asArray() || items->asArray()->empty()) continue;
    pf::Array results;
    for (const pf::Value& item : *items->asArray()) {
      const pf::Value* id = item.find("id");
      const pf::Value* text = item.find("text");
      if (!id || !text || !text->asString()) continue;
      pf::Array fixes;
      if (auto at = text->asString()->find("teh"); at != std::string::npos)
        fixes.push_back(pf::Object{{"start", static_cast<std::int64_t>(at)},
                                   {"length", 3},
                                   {"replacement", "the"},
                                   {"original", "teh"},
                                   {"category", "spelling"}});
      results.push_back(pf::Object{{"id", *id}, {"fixes", std::move(fixes)}});
    }
    out.push_back(
        pf::Object{{"type", "results"}, {"fieldId", "native-field"}, {"results", std::move(results)}});
  }
  return out;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

std::string ms(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f ms", seconds * 1000);
  return buffer;
}

void row(const char* what, const std::string& figure, const char* goal) {
  std::printf("  %-60s %12s   (goal %s)\n", what, figure.c_str(), goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int sentences = argc > 1 ? std::atoi(argv[1]) : 1500;
  const int mistakes = argc > 2 ? std::atoi(argv[2]) : 200;
  const int keystrokes = argc > 3 ? std::atoi(argv[3]) : 60;
  if (sentences < 10 || mistakes < 1 || mistakes > sentences || keystrokes < 1) {
    std::fprintf(stderr, "usage: bench_checker_cost [sentences >= 10] [mistakes] [keystrokes]\n");
    return 2;
  }

  tessaly::testing::TempHome home;
  pf::Bundle::setMainBundlePath(TESSALY_TEST_BUNDLE);
  pf::UserDefaults::resetStandard();
  platform::sim::ScopedDesktop desktop;
  pf::ScopedVirtualClock clock;
  auto runtime = tessaly::ExtensionRuntime::make(false, false, [](const std::string&) {});
  auto checker = EveryAppChecker::make(
      runtime, [](const std::string&) {}, tessaly::EveryAppCheckerFields::live());
  if (!checker) {
    std::fprintf(stderr, "checker_cost: no checker (sentence store missing from %s)\n", TESSALY_TEST_BUNDLE);
    return 1;
  }
  std::size_t updates = 0;
  checker->onUpdate = [&] { ++updates; };

  auto field = tessaly::testing::makePlainTextArea(
      *desktop, pf::toUTF16(tessaly::bench::longDocumentText(sentences, mistakes)));
  auto focused = field.focusedField();
  std::size_t seen = 0;

  auto start = cpuNow();
  checker->fieldChanged(focused);
  const double entered = since(start);

  // Every answer of a burst goes in, then the one rebuild for them runs (and the request for
  // more, on its own turn).
  Figures bursts;
  auto answerAll = [&]() -> bool {
    auto messages = answers(*runtime, seen);
    if (messages.empty()) return false;
    auto began = cpuNow();
    for (const auto& message : messages)
      if (checker->port && checker->port->onMessage) checker->port->onMessage(message);
    clock->advance(EveryAppChecker::ANSWERS_REBUILT_EVERY);
    bursts.add(since(began));
    return true;
  };
  int rounds = 0;
  while (answerAll() && rounds < 1000) ++rounds;
  const std::size_t shownAfterLoad = checker->suggestions.size();

  // Keystrokes in the middle of the document, one sentence apart, each followed by its answer.
  Figures typed;
  Figures answered;
  const std::u16string original = field.store->text();
  for (int k = 0; k < keystrokes; ++k) {
    std::u16string text = field.store->text();
    std::size_t line = 0, at = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == u'\n' && ++line == static_cast<std::size_t>(sentences / 2 + k)) {
        at = i - 1;  // before the full stop
        break;
      }
    field.store->replace(pf::CFRange{static_cast<std::int64_t>(at), 0}, u"s");
    auto began = cpuNow();
    checker->fieldChanged(focused);
    clock->runPending();
    typed.add(since(began));
    answerAll();
    answered.add(bursts.values.back());
  }
  // The field re-reported with its text unchanged (the engine's second call of a change, the
  // follow timer): only the rebuild.
  Figures again;
  for (int k = 0; k < keystrokes; ++k) {
    auto began = cpuNow();
    checker->fieldChanged(focused);
    clock->runPending();
    again.add(since(began));
  }
  const bool typedKept = field.store->text() != original;

  std::printf(
      "bench/checker-cost: %d sentences, %d mistakes, %d keystrokes (%zu suggestions after the load, %zu "
      "now)\n",
      sentences, mistakes, keystrokes, shownAfterLoad, checker->suggestions.size());
  row("a new field entered (its whole text set and asked for)", ms(entered), "none");
  row(("answer burst to its rebuild, median of " + std::to_string(rounds) + " bursts of the load").c_str(),
      ms(Figures{std::vector<double>(bursts.values.begin(), bursts.values.begin() + rounds)}.median()),
      "< 20 ms");
  row("answer burst to its rebuild, longest of the load",
      ms(Figures{std::vector<double>(bursts.values.begin(), bursts.values.begin() + rounds)}.max()),
      "< 20 ms");
  row("one keystroke's field change to its rebuild, median", ms(typed.median()), "< 20 ms");
  row("one keystroke's field change to its rebuild, longest", ms(typed.max()), "< 20 ms");
  row("the edited sentence's answer to its rebuild, median", ms(answered.median()), "< 20 ms");
  row("the edited sentence's answer to its rebuild, longest", ms(answered.max()), "< 20 ms");
  row("the same field re-reported, its text unchanged, median", ms(again.median()), "< 20 ms");
  if (!typedKept || shownAfterLoad == 0 || updates == 0) {
    std::fprintf(stderr, "checker_cost: the run did not check the text (%zu suggestions, %zu updates)\n",
                 shownAfterLoad, updates);
    return 1;
  }
  pf::Bundle::setMainBundlePath({});
  return 0;
}
