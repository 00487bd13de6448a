// Checking of the focused field: following field changes, the check port, the store's results
// and the small relays (usage events, event properties, outcomes, the store's status flags).
#include "overlays/EveryAppChecker.h"

#include <algorithm>
#include <utility>

#include "every-app/AXReaders.h"
#include "every-app/ChatApps.h"
#include "overlays/EveryAppCheckerValues.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

namespace tessaly {
namespace pf = platform::foundation;
using JSValue = SentenceStore::JSValue;
using JSArgument = SentenceStore::JSArgument;

namespace {

std::int64_t countOf(const pf::Object& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? 0 : checker_values::wholeNumber(&found->second).value_or(0);
}

bool contains(const std::vector<AXUIElement>& elements, const AXUIElement& element) {
  for (const auto& e : elements)
    if (e == element) return true;
  return false;
}

pf::Value span(std::int64_t start, std::int64_t end) { return pf::Array{start, end}; }

bool sameSuggestions(const std::vector<Suggestion>& a, const std::vector<Suggestion>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Suggestion& x, const Suggestion& y) {
    return x.id == y.id && x.range == y.range && x.original == y.original && x.replacement == y.replacement &&
           x.before == y.before && x.after == y.after;
  });
}

}  // namespace

std::shared_ptr<EveryAppChecker> EveryAppChecker::make(std::shared_ptr<ExtensionRuntime> runtime,
                                                       LogCallback log, SentenceStore::LoadFailure* failure) {
  return make(std::move(runtime), std::move(log), EveryAppCheckerFields::live(), failure);
}

std::shared_ptr<EveryAppChecker> EveryAppChecker::make(std::shared_ptr<ExtensionRuntime> runtime,
                                                       LogCallback log,
                                                       std::shared_ptr<EveryAppCheckerFields> fields,
                                                       SentenceStore::LoadFailure* failure) {
  auto store = SentenceStore::make(log, failure);
  if (!store) return nullptr;
  if (!fields) fields = EveryAppCheckerFields::live();
  return std::shared_ptr<EveryAppChecker>(
      new EveryAppChecker(std::move(runtime), std::move(log), std::move(store), std::move(fields)));
}

EveryAppChecker::EveryAppChecker(std::shared_ptr<ExtensionRuntime> runtime, LogCallback log,
                                 std::shared_ptr<SentenceStore> store,
                                 std::shared_ptr<EveryAppCheckerFields> fields)
    : runtime(std::move(runtime)), log(std::move(log)), store(std::move(store)), fields(std::move(fields)) {}

void EveryAppChecker::say(const std::string& line) const {
  if (log) log(line);
}

bool EveryAppChecker::isDocumentField(FocusedField& candidate) {
  return fields->isPaged(candidate) || fields->pageElement(candidate).has_value();
}

pf::Array EveryAppChecker::tokensOf(const std::vector<AXUIElement>& elements) {
  pf::Array tokens;
  tokens.reserve(elements.size());
  for (const auto& element : elements) tokens.push_back(store->token(element));
  return tokens;
}

// ---- Following the field ----

void EveryAppChecker::fieldChanged(std::shared_ptr<FocusedField> newField) {
  // Fix-all's own writes would have the field followed again after every fix.
  if (fixAllHolds(newField)) return;
  const bool same = field && newField && field->element == newField->element;

  // 1. Leaving the held field: its results go to the store for later.
  if (field && (!newField || !same)) {
    summarizeChecks();
    rememberField(!newField || newField->bundleID != field->bundleID);
  }

  // 2. No field: the lists empty, the port and the document's application stay.
  if (!newField) {
    field = nullptr;
    text.clear();
    store->invoke("clear");
    suggestions.clear();
    otherPages.clear();
    focusedParts.clear();
    badgeGroups.clear();
    documentPages.clear();
    told.reset();
    if (onUpdate) onUpdate();
    return;
  }

  // 3.
  const std::u16string newText = newField->text().value_or(std::u16string());
  const bool document = isDocumentField(*newField);

  // 4. Classify.
  bool entered = false, cleared = false, reset = false;
  bool sameDocument = false, taken = false;
  std::optional<std::vector<AXUIElement>> bodies;
  if (same) {
    if (text.empty() && !newText.empty()) {
      // The field has just got its first text: what the store held for it was for nothing.
      store->invoke("reset", {pf::Value(nullptr)});
      cleared = reset = true;
    }
  } else {
    if (document && !fields->isPaged(*newField)) bodies = fields->documentBodies(*newField);
    if (field) {
      sameDocument = contains(documentPages, newField->element);
      for (const auto& page : otherPages)
        if (!sameDocument && page.field && page.field->element == newField->element) sameDocument = true;
      if (!sameDocument && bodies)
        for (const auto& body : *bodies)
          if (contains(documentPages, body)) sameDocument = true;
    }
    const bool sameDocumentApp = document && documentApp && *documentApp == newField->bundleID;
    if (sameDocument || sameDocumentApp) {
      entered = cleared = true;
    } else {
      auto left = takeLeft(*newField, newText, bodies.value_or(std::vector<AXUIElement>()));
      if (left) {
        store->invoke("reset", {left->entry});
        say("[every-app] back in " + newField->bundleID + ": " + pf::formatInt(left->results) +
            " sentences' results kept");
        documentPages = std::move(left->documentPages);
        taken = true;
      } else {
        store->invoke("reset", {pf::Value(nullptr)});
      }
      entered = cleared = reset = true;
    }
  }

  // 5. The port: renewed for a reset outside documents, and whenever it is gone, closed or
  // opened for another application.
  bool renew = (reset && !document) || !(portApp && *portApp == newField->bundleID && port && port->open);
  if (renew) {
    if (port) port->disconnect();
    portApp = newField->bundleID;
    port =
        runtime ? runtime->connect("vrel", pf::Object{{"url", "native://" + newField->bundleID}}) : nullptr;
    if (port) {
      std::weak_ptr<EveryAppChecker> weak = weak_from_this();
      port->onMessage = [weak](const pf::Object& message) {
        if (auto self = weak.lock()) self->received(message);
      };
    }
    store->invoke("clearWaiting");
  }

  // 6-8.
  if (cleared) {
    text.clear();
    store->invoke("clearText");
  }
  field = newField;
  documentApp = document ? std::optional<std::string>(newField->bundleID) : std::nullopt;

  // 9. A new document's pages; the same document keeps its own.
  if (entered && !taken && !sameDocument)
    documentPages = bodies ? std::move(*bodies) : fields->documentBodies(*newField);

  // 10.
  store->setFlag("paged", !documentPages.empty());

  // 11. The text.
  if (newText != text) {
    text = newText;
    store->invoke("setText", {JSArgument(newText),
                              pf::Object{{"spans", SentenceStore::spans(newText)}, {"keepEdit", !cleared}}});
    if (entered) readPages(true);
    send();
  } else if (entered) {
    readPages(true);
    send();
  }

  // 12.
  rebuild();
}

void EveryAppChecker::rememberField(bool leavingApp) {
  if (!field) return;
  store->invoke("remember",
                {store->token(field->element), field->bundleID, tokensOf(documentPages), leavingApp});
  auto kept = SentenceStore::ints(store->invoke("rememberedTokens"));
  store->keepTokens(std::set<std::int64_t>(kept.begin(), kept.end()));
}

std::optional<EveryAppChecker::Left> EveryAppChecker::takeLeft(FocusedField& candidate,
                                                               const std::u16string& candidateText,
                                                               const std::vector<AXUIElement>& bodies) {
  pf::Array bodyTokens = tokensOf(bodies);
  auto result = store->invoke(
      "take", {store->token(candidate.element), candidate.bundleID, JSArgument(candidateText), bodyTokens});
  if (!result || !result->isObject() || result->isArray() || result->isFunction()) return std::nullopt;
  Left left{*result, {}, 0};
  for (std::int64_t token : SentenceStore::ints(result->property("pages")))
    if (auto element = store->element(token)) left.documentPages.push_back(*element);
  JSValue results = result->property("results");
  if (results.isObject())
    if (auto entries = results.toDictionary()) left.results = static_cast<std::int64_t>(entries->size());
  return left;
}

bool EveryAppChecker::checking() const { return store->flag("checking"); }
bool EveryAppChecker::unavailable() const { return store->flag("unavailable"); }

void EveryAppChecker::summarizeChecks() {
  pf::Object props = SentenceStore::dictionary(store->invoke("checkSummary"));
  if (props.empty()) return;
  props["field"] = "native";
  props["text_type"] = "editable";
  track("field_check_summarized", props);
}

// ---- Checks ----

pf::Array EveryAppChecker::codeSpans() {
  pf::Array spans;
  if (!field) return spans;
  for (const CFRange& range : field->codeRanges())
    spans.push_back(span(range.location, range.location + range.length));
  if (field->bundleID == "com.microsoft.Word" && !tableSizes.empty())
    for (const auto& label : tableLabels(text)) spans.push_back(span(label[0], label[1]));
  return spans;
}

// A long text is checked one request at a time, what is on screen first: the store is told
// which stretch that is. Text-marker fields and documents count their text otherwise.
std::optional<pf::Value> EveryAppChecker::visibleSpan() {
  if (!field || field->markers || isDocumentField(*field)) return std::nullopt;
  auto shown = axRange(field->element, "AXVisibleCharacterRange");
  if (!shown) return std::nullopt;
  auto location = shown->location - field->textOffset();
  auto length = static_cast<std::int64_t>(text.size());
  if (location < 0 || shown->length <= 0 || location + shown->length > length) return std::nullopt;
  if (shown->length >= length) return std::nullopt;  // all of it: nothing to put first
  return span(location, location + shown->length);
}

void EveryAppChecker::send(bool more) {
  pf::Object options{{"chat", field && NATIVE_CHAT_APPS().count(field->bundleID) > 0}};
  if (pf::Array code = codeSpans(); !code.empty()) options["code"] = std::move(code);
  if (!focusedParts.empty()) options["first"] = pf::Array(focusedParts.begin(), focusedParts.end());
  if (auto visible = visibleSpan()) options["visible"] = std::move(*visible);
  if (more) options["more"] = true;

  pf::Object request = SentenceStore::dictionary(store->invoke("request", {pf::Value(nullptr), options}));

  if (field) {
    std::string pages;
    if (!otherPages.empty())
      pages = " (+" + pf::formatInt(static_cast<std::int64_t>(otherPages.size())) + " pages on screen)";
    say("[every-app] " + std::string(more ? "checking on in " : "text changed in ") + field->bundleID + ": " +
        pf::formatInt(countOf(request, "sentences")) + " sentences" + pages + ", " +
        pf::formatInt(countOf(request, "toCheck")) + " to check");
  }

  if (!port) return;
  pf::Value items = pf::Array();
  if (auto found = request.find("items"); found != request.end() && found->second.isArray())
    items = found->second;
  port->post(pf::Object{{"type", "check"},
                        {"fieldId", "native-field"},
                        {"items", std::move(items)},
                        {"urgent", countOf(request, "urgent")}});
}

void EveryAppChecker::received(const pf::Object& message) {
  auto answer = store->invoke("received", {pf::Value(message)});
  if (!answer || !answer->toBool()) return;
  rebuildForAnswers();
  askForMore();
}

// On a turn of its own: the answers that came together are all in the store first, and a
// change of the field meanwhile makes its own request (the store then has nothing more).
void EveryAppChecker::askForMore() {
  if (moreAsked || !field || !port || !store->flag("more")) return;
  std::weak_ptr<EveryAppChecker> weak = weak_from_this();
  moreAsked = pf::mainAsyncAfter(0, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->moreAsked.reset();
    if (self->field && self->port && self->store->flag("more")) self->send(true);
  });
}

// A long document's sentences are answered many a second, and the runtime hands over all the
// answers that came meanwhile in one go. Each goes into the store at once, but the lists are
// rebuilt and the overlays refreshed once for them all: a rebuild per answer kept the main
// loop from answering anything else, the screen from being drawn, and left later answers
// (the sentence just typed among them) waiting behind the earlier ones.
void EveryAppChecker::rebuildForAnswers() {
  if (answersRebuild) return;
  double wait = std::max(0.0, lastRebuild + ANSWERS_REBUILT_EVERY - pf::clock().uptime());
  std::weak_ptr<EveryAppChecker> weak = weak_from_this();
  answersRebuild = pf::mainAsyncAfter(wait, [weak] {
    if (auto self = weak.lock()) self->rebuild(true);
  });
}

void EveryAppChecker::rebuild(bool forAnswers) {
  if (answersRebuild) answersRebuild->cancel();
  answersRebuild.reset();
  lastRebuild = pf::clock().uptime();
  pf::Array hidden = codeSpans();
  if (field && NATIVE_CHAT_APPS().count(field->bundleID) > 0) {
    // In a chat composer the word being typed at the caret (a mention, a picker's query) is
    // not prose; the script says which stretch that is.
    if (auto selection = field->selection(); selection && selection->length == 0) {
      auto picked =
          SentenceStore::ints(store->callApi("pickerToken", {JSArgument(text), selection->location}));
      if (picked.size() == 2) hidden.push_back(span(picked[0], picked[1]));
    }
  }

  const SentenceStore::Built& built = store->built(pf::Object{{"hidden", hidden}});
  suggestions = built.field;
  for (std::size_t i = 0; i < otherPages.size(); ++i)
    otherPages[i].suggestions = i < built.pages.size() ? built.pages[i] : std::vector<Suggestion>();

  // Most answers of a long document find nothing, or find something far from what is shown:
  // when the field's suggestions and the status are what the overlays were told last, they
  // have nothing to show anew (their own timer follows the field meanwhile).
  // Other rebuilds tell them in any case, and the next rebuild for answers too.
  if (!forAnswers || !otherPages.empty()) {
    told.reset();
  } else {
    Told now{suggestions, checking(), unavailable()};
    bool unchanged = told && told->checking == now.checking && told->unavailable == now.unavailable &&
                     sameSuggestions(told->suggestions, now.suggestions);
    told = std::move(now);
    if (unchanged) return;
  }
  if (onUpdate) onUpdate();
}

// ---- Relays ----

void EveryAppChecker::track(const std::string& event, const pf::Object& props) {
  if (!runtime) return;
  runtime->send(pf::Object{{"type", "vrel-telemetry"}, {"event", event}, {"props", props}},
                [](std::optional<pf::Value>) {});
}

pf::Object EveryAppChecker::cardProps(const std::string& id) {
  return SentenceStore::dictionary(store->invoke("cardProps", {id}));
}

pf::Object EveryAppChecker::groupProps(const std::vector<std::string>& ids) {
  return SentenceStore::dictionary(store->invoke("groupProps", {pf::Array(ids.begin(), ids.end())}));
}

void EveryAppChecker::outcome(const std::vector<std::string>& ids, const std::string& name) {
  if (ids.empty()) return;
  store->invoke("outcome", {pf::Array(ids.begin(), ids.end()), name});
}

}  // namespace tessaly
