// The application's sentence-store script, from the bundle, driven through the native bridge on
// the real JavaScriptCore the way the checker drives it, with a small stand-in for the
// background script that answers check requests by a table of corrections.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "SentenceStore.h"
#include "platform/foundation/Text.h"

namespace pf = platform::foundation;
using tessaly::SentenceStore;
using tessaly::Suggestion;

namespace {

using Rules = std::map<std::u16string, std::u16string>;
const Rules kRules = {{u"teh", u"the"}, {u"recieve", u"receive"}, {u"alot", u"a lot"}};

std::u16string u16(const pf::Value& v) { return v.asString() ? pf::toUTF16(*v.asString()) : u""; }

class ScriptStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store = SentenceStore::make([this](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(store) << "the bundle's script must load";
  }
  void TearDown() override {
    // No scenario may make the script throw.
    EXPECT_TRUE(log.empty()) << log.front();
  }

  void setText(const std::u16string& text, bool keepEdit) {
    store->invoke("setText",
                  {text, pf::Object{{"spans", SentenceStore::spans(text)}, {"keepEdit", keepEdit}}});
  }
  pf::Object request(pf::Object options = {}) {
    return SentenceStore::dictionary(store->invoke("request", {pf::Value(), options}));
  }
  static pf::Array items(const pf::Object& request) {
    auto found = request.find("items");
    return found != request.end() && found->second.asArray() ? *found->second.asArray() : pf::Array();
  }
  static std::int64_t count(const pf::Object& request, const char* key) {
    auto found = request.find(key);
    return found == request.end() ? -1 : found->second.asInt().value_or(-1);
  }
  // The background's answer: every occurrence of a rule's word becomes a fix.
  pf::Object resultsFor(const pf::Array& checked, const Rules& rules = kRules) {
    pf::Array results;
    for (const pf::Value& item : checked) {
      std::u16string text = u16(*item.find("text"));
      pf::Array fixes;
      for (const auto& [word, replacement] : rules)
        for (size_t at = text.find(word); at != std::u16string::npos; at = text.find(word, at + word.size()))
          fixes.push_back(pf::Object{{"start", static_cast<int>(at)},
                                     {"length", static_cast<int>(word.size())},
                                     {"replacement", pf::fromUTF16(replacement)},
                                     {"category", "spelling"}});
      results.push_back(pf::Object{{"id", *item.string("id")}, {"fixes", fixes}});
    }
    return pf::Object{{"type", "results"}, {"fieldId", "native-field"}, {"results", results}};
  }
  bool received(const pf::Object& message) {
    auto answer = store->invoke("received", {message});
    return answer && answer->toBool();
  }
  // Request, answer everything, and say whether the store asked for a rebuild.
  bool checkAll(pf::Object options = {}) { return received(resultsFor(items(request(options)))); }

  std::vector<Suggestion> list(const pf::Value* array) {
    std::vector<Suggestion> out;
    if (!array || !array->asArray()) return out;
    for (const pf::Value& element : *array->asArray())
      if (auto s = SentenceStore::suggestion(element)) out.push_back(*s);
    return out;
  }
  pf::Object buildObject(pf::Array hidden = {}) {
    return SentenceStore::dictionary(store->invoke("build", {pf::Object{{"hidden", hidden}}}));
  }
  std::vector<Suggestion> build(pf::Array hidden = {}) {
    pf::Object built = buildObject(std::move(hidden));
    return list(built.count("field") ? &built["field"] : nullptr);
  }
  std::vector<std::vector<Suggestion>> buildPages() {
    pf::Object built = buildObject();
    std::vector<std::vector<Suggestion>> out;
    if (built.count("pages") && built["pages"].asArray())
      for (const pf::Value& page : *built["pages"].asArray()) out.push_back(list(&page));
    return out;
  }
  // Where a suggestion stands, as (location, original, replacement).
  static std::vector<std::tuple<std::int64_t, std::u16string, std::u16string>> places(
      const std::vector<Suggestion>& list) {
    std::vector<std::tuple<std::int64_t, std::u16string, std::u16string>> out;
    for (const Suggestion& s : list) out.emplace_back(s.range.location, s.original, s.replacement);
    return out;
  }

  std::shared_ptr<SentenceStore> store;
  std::vector<std::string> log;
};

TEST_F(ScriptStore, SetTextRequestReceiveBuild) {
  std::u16string text = u"I saw teh cat. It is fine.  We recieve mail.";
  setText(text, false);
  pf::Object asked = request();
  EXPECT_EQ(count(asked, "sentences"), 3);
  EXPECT_EQ(count(asked, "toCheck"), 3);
  EXPECT_EQ(count(asked, "urgent"), 3);
  pf::Array sent = items(asked);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(u16(*sent[0].find("text")), u"I saw teh cat.");
  EXPECT_EQ(*sent[0].integer("page"), -1);
  EXPECT_EQ(u16(*sent[1].find("before")), u"I saw teh cat.");
  EXPECT_TRUE(store->flag("checking"));

  EXPECT_TRUE(received(resultsFor(sent)));
  EXPECT_FALSE(store->flag("checking"));
  auto suggestions = build();
  ASSERT_EQ(suggestions.size(), 2u);
  EXPECT_EQ(suggestions[0].range, pf::CFRangeMake(6, 3));
  EXPECT_EQ(suggestions[0].original, u"teh");
  EXPECT_EQ(suggestions[0].replacement, u"the");
  EXPECT_EQ(suggestions[0].before, u"I saw ");
  EXPECT_EQ(suggestions[0].after, u" cat.");
  EXPECT_EQ(suggestions[1].range, pf::CFRangeMake(31, 7));
  EXPECT_EQ(text.substr(31, 7), u"recieve");
  EXPECT_NE(suggestions[0].id, suggestions[1].id);

  // Nothing is asked twice; an answer for an unknown item changes nothing.
  EXPECT_EQ(count(request(), "toCheck"), 0);
  EXPECT_FALSE(received(resultsFor(sent)));
  // Messages of another field or kind are ignored.
  EXPECT_FALSE(received(pf::Object{{"type", "results"}, {"fieldId", "other"}, {"results", pf::Array{}}}));
  EXPECT_FALSE(received(pf::Object{{"type", "nonsense"}}));
}

TEST_F(ScriptStore, EditsBeforeAndAfterASuggestion) {
  std::u16string text = u"First one. I saw teh cat here. Last one.";
  setText(text, false);
  checkAll();
  auto before = build();
  ASSERT_EQ(places(before), (decltype(places(before)){{17, u"teh", u"the"}}));
  std::string id = before[0].id;

  // An edit in an earlier sentence moves the suggestion by the length of the edit.
  std::u16string longer = u"First one, longer. I saw teh cat here. Last one.";
  setText(longer, true);
  auto moved = build();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].range, pf::CFRangeMake(25, 3));
  EXPECT_EQ(moved[0].id, id);
  pf::Object asked = request();
  EXPECT_EQ(count(asked, "toCheck"), 1) << "only the edited sentence is checked again";
  EXPECT_EQ(u16(*items(asked)[0].find("text")), u"First one, longer.");
  received(resultsFor(items(asked)));

  // An edit after it, in its own sentence: the suggestion stays until the sentence is checked
  // again, and keeps its id when the new answer proposes the same fix.
  std::u16string after = u"First one, longer. I saw teh cat there. Last one.";
  setText(after, true);
  auto kept = build();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].range, pf::CFRangeMake(25, 3));
  EXPECT_EQ(kept[0].id, id);
  asked = request();
  ASSERT_EQ(count(asked, "toCheck"), 1);
  EXPECT_EQ(u16(*items(asked)[0].find("text")), u"I saw teh cat there.");
  received(resultsFor(items(asked)));
  auto rechecked = build();
  ASSERT_EQ(rechecked.size(), 1u);
  EXPECT_EQ(rechecked[0].id, id);

  // An edit before it in its own sentence moves it within the sentence.
  setText(u"First one, longer. Yes I saw teh cat there. Last one.", true);
  ASSERT_EQ(build().size(), 1u);
  EXPECT_EQ(build()[0].range, pf::CFRangeMake(29, 3));

  // An edit that touches it drops it.
  setText(u"First one, longer. Yes I saw tehx cat there. Last one.", true);
  EXPECT_TRUE(build().empty());
}

TEST_F(ScriptStore, TheEditedSentenceIsAskedFirst) {
  setText(u"Alpha one. Beta two. Gamma three.", false);
  request();                      // everything out, never answered
  store->invoke("clearWaiting");  // the port was renewed
  setText(u"Alpha one. Beta two. Gamma three!", true);
  pf::Array sent = items(request());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(u16(*sent[0].find("text")), u"Gamma three!");
  EXPECT_EQ(u16(*sent[1].find("text")), u"Alpha one.");
}

// A long document: a request asks for at most 200 sentences, the one just edited first, and
// says how many need a check in all; the others are asked for by later requests.
TEST_F(ScriptStore, ALongDocumentIsAskedForTwoHundredSentencesAtATime) {
  std::u16string text;
  for (int i = 1; i <= 1500; ++i) text += u"Line " + pf::toUTF16(std::to_string(i)) + u" says teh same.\n";
  setText(text, false);
  pf::Object asked = request();
  EXPECT_EQ(count(asked, "sentences"), 1500);
  EXPECT_EQ(count(asked, "toCheck"), 1500);
  EXPECT_EQ(count(asked, "urgent"), 200);
  pf::Array sent = items(asked);
  ASSERT_EQ(sent.size(), 200u);
  EXPECT_EQ(u16(*sent[0].find("text")), u"Line 1 says teh same.");
  EXPECT_EQ(u16(*sent[199].find("text")), u"Line 200 says teh same.");
  EXPECT_TRUE(received(resultsFor(sent)));

  // Typed at the end: that sentence first, then the next ones never asked for.
  text += u"We saw teh cat.";
  setText(text, true);
  asked = request();
  EXPECT_EQ(count(asked, "toCheck"), 1301);
  sent = items(asked);
  ASSERT_EQ(sent.size(), 200u);
  EXPECT_EQ(u16(*sent[0].find("text")), u"We saw teh cat.");
  EXPECT_EQ(u16(*sent[1].find("text")), u"Line 201 says teh same.");
  EXPECT_TRUE(received(resultsFor(sent)));
  EXPECT_EQ(count(request(), "toCheck"), 1101);
  auto suggestions = build();
  ASSERT_EQ(suggestions.size(), 400u);
  EXPECT_EQ(suggestions.back().range, pf::CFRangeMake(static_cast<std::int64_t>(text.size()) - 8, 3));
}

// After a long document's first request, the store asks for more each time everything asked
// for is answered: the edited sentence first, then those on screen, then those near them, then
// the rest in reading order, until every sentence is checked. Checking stays on meanwhile.
TEST_F(ScriptStore, ALongDocumentIsAskedForMoreUntilEverySentenceIsChecked) {
  std::u16string text;
  std::int64_t shownFrom = 0, shownTo = 0;
  for (int i = 1; i <= 1500; ++i) {
    if (i == 1200) shownFrom = static_cast<std::int64_t>(text.size());
    text += u"Line " + pf::toUTF16(std::to_string(i)) + u" says teh same.\n";
    if (i == 1230) shownTo = static_cast<std::int64_t>(text.size());
  }
  setText(text, false);
  pf::Object options{{"visible", pf::Array{shownFrom, shownTo}}};
  pf::Object asked = request(options);
  pf::Array sent = items(asked);
  ASSERT_EQ(sent.size(), 200u);
  // The 31 shown lines, then those near them (about twice the shown length and some more each
  // way), then line 1 on.
  EXPECT_EQ(u16(*sent[0].find("text")), u"Line 1200 says teh same.");
  EXPECT_EQ(u16(*sent[30].find("text")), u"Line 1230 says teh same.");
  std::set<std::u16string> asked_;
  for (const auto& item : sent) asked_.insert(u16(*item.find("text")));
  for (int i = 1150; i <= 1280; ++i)
    EXPECT_TRUE(asked_.count(u"Line " + pf::toUTF16(std::to_string(i)) + u" says teh same.")) << i;
  EXPECT_EQ(u16(*sent[199].find("text")).rfind(u"Line ", 0), 0u);
  EXPECT_TRUE(asked_.count(u"Line 1 says teh same."));
  EXPECT_FALSE(store->flag("more")) << "nothing more while items are out";

  // Half answered: still nothing more, still checking.
  pf::Array half(sent.begin(), sent.begin() + 100), rest(sent.begin() + 100, sent.end());
  EXPECT_TRUE(received(resultsFor(half)));
  EXPECT_FALSE(store->flag("more"));
  EXPECT_TRUE(store->flag("checking"));
  EXPECT_TRUE(received(resultsFor(rest)));
  EXPECT_TRUE(store->flag("more"));
  EXPECT_TRUE(store->flag("checking")) << "1,300 sentences still to check";

  int requests = 1;
  std::size_t total = sent.size();
  pf::Object more = options;
  more["more"] = true;
  while (store->flag("more")) {
    ASSERT_LT(++requests, 20);
    sent = items(request(more));
    ASSERT_FALSE(sent.empty());
    for (const auto& item : sent) EXPECT_TRUE(asked_.insert(u16(*item.find("text"))).second) << "asked twice";
    total += sent.size();
    EXPECT_TRUE(received(resultsFor(sent)));
  }
  EXPECT_EQ(requests, 8);
  EXPECT_EQ(total, 1500u);
  EXPECT_FALSE(store->flag("checking"));
  EXPECT_EQ(count(request(), "toCheck"), 0);
  EXPECT_EQ(build().size(), 1500u);
}

// What failed with "error" is not asked for more, so a failing model makes no loop; it is asked
// again by the next request for a change of the text. Cancelled items are asked for more, and
// a field that goes away or starts afresh leaves nothing more.
TEST_F(ScriptStore, AskingForMoreLeavesOutFailuresAndStopsWithTheField) {
  std::u16string text;
  for (int i = 1; i <= 300; ++i) text += u"Line " + pf::toUTF16(std::to_string(i)) + u" is here.\n";
  setText(text, false);
  pf::Array first = items(request());
  ASSERT_EQ(first.size(), 200u);
  pf::Array failedIds, cancelledIds;
  for (std::size_t i = 0; i < first.size(); ++i)
    (i < 150 ? failedIds : cancelledIds).push_back(*first[i].string("id"));
  EXPECT_TRUE(received(pf::Object{{"type", "failed"}, {"ids", failedIds}, {"reason", "error"}}));
  EXPECT_FALSE(store->flag("more")) << "50 still out";
  EXPECT_TRUE(received(pf::Object{{"type", "failed"}, {"ids", cancelledIds}, {"reason", "cancelled"}}));
  ASSERT_TRUE(store->flag("more"));

  pf::Array again = items(request(pf::Object{{"more", true}}));
  ASSERT_EQ(again.size(), 150u) << "the 100 never asked and the 50 cancelled";
  EXPECT_EQ(u16(*again[0].find("text")), u"Line 151 is here.");
  EXPECT_TRUE(received(
      pf::Object{{"type", "failed"}, {"ids", pf::Array{*again[0].string("id")}}, {"reason", "error"}}));
  pf::Array answered(again.begin() + 1, again.end());
  EXPECT_TRUE(received(resultsFor(answered)));
  EXPECT_FALSE(store->flag("more"));
  EXPECT_FALSE(store->flag("checking")) << "the failed ones are given up until the text changes";
  EXPECT_TRUE(items(request(pf::Object{{"more", true}})).empty());

  // A change of the text asks for the failed ones again.
  text += u"One more.";
  setText(text, true);
  EXPECT_EQ(count(request(), "toCheck"), 152);

  // Cancelled items of a request that held everything are asked for more too.
  store->invoke("clearWaiting");
  setText(u"Short one. Short two.", false);
  pf::Array both = items(request());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(store->flag("more"));
  EXPECT_TRUE(received(pf::Object{{"type", "failed"},
                                  {"ids", pf::Array{*both[0].string("id"), *both[1].string("id")}},
                                  {"reason", "cancelled"}}));
  EXPECT_TRUE(store->flag("more"));
  EXPECT_TRUE(store->flag("checking"));
  EXPECT_EQ(items(request(pf::Object{{"more", true}})).size(), 2u);

  struct Case {
    const char* call;
  } cases[] = {{"clear"}, {"clearText"}};
  for (const auto& c : cases) {
    store->invoke("clearWaiting");
    std::u16string longer;
    for (int i = 1; i <= 300; ++i)
      longer += u"Row " + pf::toUTF16(std::to_string(i)) + u" of " + pf::toUTF16(c.call) + u".\n";
    setText(longer, false);
    pf::Array out = items(request());
    ASSERT_EQ(out.size(), 200u);
    store->invoke(c.call);
    EXPECT_TRUE(received(resultsFor(out)));
    EXPECT_FALSE(store->flag("more")) << c.call;
    EXPECT_FALSE(store->flag("checking")) << c.call;
  }
}

TEST_F(ScriptStore, RememberAndTakeBackAFieldsResults) {
  std::u16string text = u"I saw teh cat. We recieve mail. Nothing here.";
  setText(text, false);
  checkAll();
  ASSERT_EQ(build().size(), 2u);
  std::string dismissedId = build()[1].id;
  store->invoke("dismiss", {dismissedId});

  store->invoke("remember", {7, "com.example.Mail", pf::Array{}, true});
  EXPECT_EQ(SentenceStore::ints(store->invoke("rememberedTokens")), (std::vector<std::int64_t>{7}));
  store->invoke("clear");
  EXPECT_TRUE(build().empty());

  // Another field: nothing remembered for it.
  auto nothing = store->invoke("take", {8, "com.example.Mail", u"Other text.", pf::Array{}});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->isObject());
  store->invoke("reset", {pf::Value()});

  // Back in the first field, with a little more text.
  std::u16string back = text + u" New one.";
  auto entry = store->invoke("take", {7, "com.example.Mail", back, pf::Array{}});
  ASSERT_TRUE(entry && entry->isObject());
  pf::Object taken = SentenceStore::dictionary(entry);
  EXPECT_EQ(taken["results"].asObject()->size(), 3u) << "one entry per sentence whose results were kept";
  EXPECT_EQ(taken["pages"], pf::Value(pf::Array{}));
  EXPECT_TRUE(SentenceStore::ints(store->invoke("rememberedTokens")).empty());
  store->invoke("reset", {*entry});
  store->invoke("clearText");
  setText(back, false);
  pf::Object asked = request();
  EXPECT_EQ(count(asked, "toCheck"), 1) << "only the new sentence needs a check";
  auto restored = build();
  ASSERT_EQ(restored.size(), 1u) << "the dismissed suggestion stays dismissed";
  EXPECT_EQ(restored[0].original, u"teh");
  // Taken once: a second take finds nothing.
  EXPECT_FALSE(store->invoke("take", {7, "com.example.Mail", back, pf::Array{}})->isObject());
}

TEST_F(ScriptStore, TakeByDocumentPageOrByTextAfterLeavingTheApp) {
  setText(u"Page text has teh error.", false);
  checkAll();
  store->invoke("remember", {3, "com.example.Pages", pf::Array{3, 4, 5}, false});
  store->invoke("remember", {3, "com.example.Pages", pf::Array{3, 4, 5}, false});  // replaces, not adds
  EXPECT_EQ(SentenceStore::ints(store->invoke("rememberedTokens")), (std::vector<std::int64_t>{3, 4, 5}));
  // Another page of the same document finds it through the body tokens.
  auto byPage = SentenceStore::dictionary(store->invoke("take", {9, "com.example.Pages", u"", pf::Array{5}}));
  EXPECT_EQ(byPage["pages"], pf::Value(pf::Array{3, 4, 5}));
  EXPECT_EQ(byPage["results"].asObject()->size(), 1u);

  setText(u"Chat text has teh error.", false);
  checkAll();
  store->invoke("remember", {10, "com.example.Chat", pf::Array{}, false});
  // A new element of that application, same text: only an application that was left is matched
  // by its text.
  EXPECT_FALSE(
      store->invoke("take", {11, "com.example.Chat", u"Chat text has teh error.", pf::Array{}})->isObject());
  store->invoke("remember", {10, "com.example.Chat", pf::Array{}, true});
  EXPECT_FALSE(
      store->invoke("take", {11, "com.example.Other", u"Chat text has teh error.", pf::Array{}})->isObject());
  auto byText = SentenceStore::dictionary(
      store->invoke("take", {11, "com.example.Chat", u"Chat text has teh error.", pf::Array{}}));
  EXPECT_EQ(byText["results"].asObject()->size(), 1u);
}

TEST_F(ScriptStore, DismissSurvivesEditsAndRechecks) {
  setText(u"We saw teh dog. They saw teh cat.", false);
  checkAll();
  auto all = build();
  ASSERT_EQ(all.size(), 2u);
  store->invoke("outcome", {pf::Array{all[0].id}, "dismissed"});
  store->invoke("dismiss", {all[0].id});
  ASSERT_EQ(build().size(), 1u);
  // An edit in the other sentence, and a new check of it.
  setText(u"We saw teh dog. They saw teh cats.", true);
  checkAll();
  auto after = build();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].range.location, 25);
  // The dismissed one's sentence is checked again from scratch (port renewed): still dismissed.
  store->invoke("clearWaiting");
  setText(u"We saw teh dog! They saw teh cats.", true);
  checkAll();
  EXPECT_EQ(build().size(), 1u);
}

// A sentence that stands twice has a suggestion per place, and each keeps its id while the
// text around it is edited, so fixing or dismissing one never acts on the other.
TEST_F(ScriptStore, RepeatedSentencesKeepTheirIdsThroughEdits) {
  const Rules rules = {{u"Teh", u"The"}};
  setText(u"Teh end. Teh end.", false);
  received(resultsFor(items(request()), rules));
  auto both = build();
  ASSERT_EQ(places(both), (decltype(places(both)){{0, u"Teh", u"The"}, {9, u"Teh", u"The"}}));
  ASSERT_NE(both[0].id, both[1].id);

  // The first is fixed: the second stays, under its own id, also once the field's new text
  // arrives and after a new check.
  store->invoke("outcome", {pf::Array{both[0].id}, "fixed_card"});
  store->invoke(
      "carryOver",
      {pf::Array{pf::Object{{"id", both[0].id}, {"start", 0}, {"length", 3}, {"replacement", "The"}}}});
  auto left = build();
  ASSERT_EQ(places(left), (decltype(places(left)){{9, u"Teh", u"The"}}));
  EXPECT_EQ(left[0].id, both[1].id);
  setText(u"The end. Teh end.", true);
  ASSERT_EQ(build().size(), 1u);
  EXPECT_EQ(build()[0].id, both[1].id);
  store->invoke("clearWaiting");
  received(resultsFor(items(request()), rules));
  ASSERT_EQ(build().size(), 1u);
  EXPECT_EQ(build()[0].id, both[1].id);

  // Typed in front of both: the ids move with their sentences, the first one's too.
  setText(u"Teh no. The end. Teh end.", true);
  store->invoke("clearWaiting");
  received(resultsFor(items(request()), rules));
  ASSERT_EQ(build().size(), 2u);
  auto typed = build()[0];
  EXPECT_EQ(build()[1].id, both[1].id);
  setText(u"Yes. Teh no. The end. Teh end.", true);
  ASSERT_EQ(build().size(), 2u);
  EXPECT_EQ(build()[0].id, typed.id);
  EXPECT_EQ(build()[1].id, both[1].id);
  setText(u"The end. Teh end.", true);
  setText(u"Yes. The end. Teh end.", true);
  ASSERT_EQ(build().size(), 1u);
  EXPECT_EQ(build()[0].id, both[1].id);
  EXPECT_EQ(build()[0].range.location, 14);
}

// A long text of one sentence over and over: an edit near its start, in its middle or near its
// end is found where it was made, every other copy keeps its suggestion's id and place (moved
// by the edit when after it), the dismissed copy stays dismissed, and a fix-all of many copies
// at once leaves the others as they were.
TEST_F(ScriptStore, ALongTextOfRepeatsKeepsEveryOtherCopysSuggestionThroughEdits) {
  const std::u16string sentence = u"We saw teh cat. ";
  const int copies = 300;
  std::u16string text;
  for (int i = 0; i < copies; ++i) text += sentence;
  const auto at = [&](int copy, int offset) {
    return static_cast<std::int64_t>(copy * sentence.size() + offset);
  };
  setText(text, false);
  ASSERT_TRUE(checkAll());
  auto all = build();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(copies));
  std::set<std::string> ids;
  for (int i = 0; i < copies; ++i) {
    ASSERT_EQ(all[i].range, pf::CFRangeMake(at(i, 7), 3));
    ids.insert(all[i].id);
  }
  ASSERT_EQ(ids.size(), all.size());
  const int dismissed = 250;
  store->invoke("dismiss", {all[dismissed].id});

  // Where each copy's suggestion stands; copies typed into are new sentences with ids of
  // their own.
  std::vector<std::int64_t> places(copies);
  std::vector<bool> typedInto(copies, false);
  for (int i = 0; i < copies; ++i) places[i] = at(i, 7);
  // (copy, where in it, what is typed); the first lands on unit 1,024 exactly.
  const std::tuple<int, int, const char16_t*> edits[] = {
      {64, 0, u"Y"}, {3, 11, u"x"}, {150, 11, u"z"}, {297, 11, u"w"}};
  for (auto [edited, offset, letter] : edits) {
    SCOPED_TRACE(edited);
    text.insert(static_cast<std::size_t>(places[edited] - 7 + offset), letter);
    typedInto[edited] = true;
    for (int i = edited + (offset <= 7 ? 0 : 1); i < copies; ++i) ++places[i];
    setText(text, true);
    auto shown = build();
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(copies - 1));
    for (int i = 0, s = 0; i < copies; ++i) {
      if (i == dismissed) continue;
      const Suggestion& got = shown[s++];
      EXPECT_EQ(got.range, pf::CFRangeMake(places[i], 3)) << i;
      if (!typedInto[i]) {
        EXPECT_EQ(got.id, all[i].id) << i;
      }
    }
    pf::Array asked = items(request());
    ASSERT_EQ(asked.size(), 1u);
    std::u16string typed = u"We saw teh cat.";
    typed.insert(static_cast<std::size_t>(offset), letter);
    EXPECT_EQ(u16(*asked[0].find("text")), typed);
    received(resultsFor(asked));
  }

  // Fix-all of the first half at once, written from the end backwards.
  pf::Array written;
  auto before = build();
  for (int i = copies / 2 - 1; i >= 0; --i)
    written.push_back(
        pf::Object{{"id", before[i].id}, {"start", places[i]}, {"length", 3}, {"replacement", "the"}});
  store->invoke("carryOver", {written});
  auto left = build();
  ASSERT_EQ(left.size(), static_cast<std::size_t>(copies / 2 - 1));
  for (int i = copies / 2, s = 0; i < copies; ++i) {
    if (i == dismissed) continue;
    EXPECT_EQ(left[s].range, pf::CFRangeMake(places[i], 3)) << i;
    if (!typedInto[i]) {
      EXPECT_EQ(left[s].id, all[i].id) << i;
    }
    ++s;
  }
  EXPECT_EQ(count(request(), "toCheck"), 0);
}

TEST_F(ScriptStore, ADismissedRepeatStaysDismissedWhenTheOtherIsEdited) {
  const Rules rules = {{u"Teh", u"The"}};
  setText(u"Teh end. Teh end.", false);
  received(resultsFor(items(request()), rules));
  auto both = build();
  ASSERT_EQ(both.size(), 2u);
  store->invoke("outcome", {pf::Array{both[1].id}, "dismissed"});
  store->invoke("dismiss", {both[1].id});
  ASSERT_EQ(places(build()), (decltype(places(build())){{0, u"Teh", u"The"}}));

  // The user corrects the first by hand; it is checked again and has nothing left.
  setText(u"The end. Teh end.", true);
  EXPECT_TRUE(build().empty());
  received(resultsFor(items(request()), rules));
  EXPECT_TRUE(build().empty());
  // A third copy typed at the end is a new place, with a suggestion of its own.
  setText(u"The end. Teh end. Teh end.", true);
  auto third = build();
  ASSERT_EQ(places(third), (decltype(places(third)){{18, u"Teh", u"The"}}));
  EXPECT_NE(third[0].id, both[0].id);
  EXPECT_NE(third[0].id, both[1].id);
}

TEST_F(ScriptStore, ADismissedRepeatIsRememberedWithItsField) {
  const Rules rules = {{u"Teh", u"The"}};
  std::u16string text = u"Teh end. Teh end.";
  setText(text, false);
  received(resultsFor(items(request()), rules));
  auto both = build();
  ASSERT_EQ(both.size(), 2u);
  store->invoke("dismiss", {both[1].id});
  store->invoke("remember", {7, "com.example.Mail", pf::Array{}, true});
  store->invoke("clear");
  auto entry = store->invoke("take", {7, "com.example.Mail", text, pf::Array{}});
  ASSERT_TRUE(entry && entry->isObject());
  store->invoke("reset", {*entry});
  store->invoke("clearText");
  setText(text, false);
  auto back = build();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, both[0].id);
}

TEST_F(ScriptStore, CarryOverFollowsWrittenFixes) {
  std::u16string text = u"I saw teh cat and teh dog. We recieve mail.";
  setText(text, false);
  checkAll();
  auto before = build();
  ASSERT_EQ(places(before), (decltype(places(before)){
                                {6, u"teh", u"the"}, {18, u"teh", u"the"}, {30, u"recieve", u"receive"}}));

  // The first fix is written, one unit longer than what it replaces.
  store->invoke("outcome", {pf::Array{before[0].id}, "fixed_card"});
  store->invoke(
      "carryOver",
      {pf::Array{pf::Object{{"id", before[0].id}, {"start", 6}, {"length", 3}, {"replacement", "thee"}}}});
  auto carried = build();
  EXPECT_EQ(places(carried), (decltype(places(carried)){{19, u"teh", u"the"}, {31, u"recieve", u"receive"}}));
  EXPECT_EQ(carried[0].id, before[1].id);
  EXPECT_EQ(count(request(), "toCheck"), 0) << "a fixed sentence is not checked again";

  // The field's new text arrives from the application: nothing changes.
  std::u16string written = u"I saw thee cat and teh dog. We recieve mail.";
  setText(written, true);
  EXPECT_EQ(places(build()), places(carried));
  EXPECT_EQ(count(request(), "toCheck"), 0);

  // Fix-all: both remaining fixes at once, the later one first.
  store->invoke(
      "carryOver",
      {pf::Array{pf::Object{{"id", carried[1].id}, {"start", 31}, {"length", 7}, {"replacement", "receive"}},
                 pf::Object{{"id", carried[0].id}, {"start", 19}, {"length", 3}, {"replacement", "the"}}}});
  EXPECT_TRUE(build().empty());
  setText(u"I saw thee cat and the dog. We receive mail.", true);
  EXPECT_TRUE(build().empty());
  EXPECT_EQ(count(request(), "toCheck"), 0);
  // An empty list changes nothing.
  store->invoke("carryOver", {pf::Array{}});
  EXPECT_TRUE(log.empty());
}

TEST_F(ScriptStore, CarryOverOfInsertionsAndRemovals) {
  std::u16string text = u"Its very very good\nIts fine.";
  setText(text, false);
  pf::Array sent = items(request());
  ASSERT_EQ(sent.size(), 2u);
  auto fix = [](int start, int length, const char* replacement) {
    return pf::Object{{"start", start}, {"length", length}, {"replacement", replacement}};
  };
  received(pf::Object{
      {"type", "results"},
      {"results",
       pf::Array{pf::Object{{"id", *sent[0].string("id")},
                            {"fixes", pf::Array{fix(0, 3, "It's"), fix(4, 5, ""), fix(18, 0, ".")}}},
                 pf::Object{{"id", *sent[1].string("id")}, {"fixes", pf::Array{fix(0, 3, "It's")}}}}}});
  auto all = build();
  ASSERT_EQ(places(all),
            (decltype(places(all)){
                {0, u"Its", u"It's"}, {4, u"very ", u""}, {18, u"", u"."}, {19, u"Its", u"It's"}}));
  // Fix-all of the first sentence, written from the end backwards.
  store->invoke(
      "carryOver",
      {pf::Array{pf::Object{{"id", all[2].id}, {"start", 18}, {"length", 0}, {"replacement", "."}},
                 pf::Object{{"id", all[1].id}, {"start", 4}, {"length", 5}, {"replacement", ""}},
                 pf::Object{{"id", all[0].id}, {"start", 0}, {"length", 3}, {"replacement", "It's"}}}});
  auto left = build();
  ASSERT_EQ(places(left), (decltype(places(left)){{16, u"Its", u"It's"}}));
  EXPECT_EQ(left[0].id, all[3].id);
  EXPECT_EQ(count(request(), "toCheck"), 0);
  setText(u"It's very good.\nIts fine.", true);
  EXPECT_EQ(places(build()), places(left));
  EXPECT_EQ(count(request(), "toCheck"), 0);
}

TEST_F(ScriptStore, HiddenAndCodeSpansAreLeftAlone) {
  std::u16string text = u"Run teh tool. Code `teh` here. Fine teh end.\n`teh`.";
  setText(text, false);
  pf::Object asked =
      request(pf::Object{{"code", pf::Array{pf::Array{19, 24}, pf::Array{45, 51}}}, {"chat", true}});
  pf::Array sent = items(asked);
  ASSERT_EQ(sent.size(), 3u) << "a sentence that is all code is not sent";
  EXPECT_EQ(*sent[1].find("keep"), pf::Value(pf::Array{pf::Array{5, 10}}));
  EXPECT_EQ(*sent[1].find("chat"), pf::Value(true));
  received(resultsFor(sent));
  EXPECT_EQ(build().size(), 3u);
  auto visible = build(pf::Array{pf::Array{19, 24}, pf::Array{0, 3}});
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].range.location, 4);
  EXPECT_EQ(visible[1].range.location, 36);
}

TEST_F(ScriptStore, OtherPagesBadgesAndChecking) {
  setText(u"Field has teh word.", false);
  store->invoke("setPages", {pf::Array{
                                pf::Object{{"text", "Page one teh."},
                                           {"spans", SentenceStore::spans(u"Page one teh.")},
                                           {"code", pf::Array{}}},
                                pf::Object{{"text", "Page two recieve."},
                                           {"spans", SentenceStore::spans(u"Page two recieve.")},
                                           {"code", pf::Array{}}},
                                pf::Object{{"text", ""}, {"spans", pf::Array{}}, {"code", pf::Array{}}},
                            }});
  pf::Object asked = request(pf::Object{{"first", pf::Array{1}}});
  pf::Array sent = items(asked);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(*sent[1].integer("page"), 1)
      << "a page that shares the field's badge comes right after the field";
  EXPECT_EQ(count(asked, "urgent"), 2);
  EXPECT_EQ(count(asked, "sentences"), 1);
  EXPECT_TRUE(store->invoke("pageChecking", {0})->toBool());
  EXPECT_FALSE(store->invoke("pageChecking", {2})->toBool());
  EXPECT_FALSE(store->invoke("pageChecking", {9})->toBool());
  received(resultsFor(sent));
  EXPECT_FALSE(store->invoke("pageChecking", {0})->toBool());
  auto pages = buildPages();
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(pages[0].size(), 1u);
  EXPECT_EQ(pages[0][0].range, pf::CFRangeMake(9, 3));
  ASSERT_EQ(pages[1].size(), 1u);
  EXPECT_EQ(pages[1][0].original, u"recieve");
  EXPECT_TRUE(pages[2].empty());

  auto groups = SentenceStore::dictionary(store->callApi("badgeGroups", {pf::Array{0, 2, 0, 3, 2}, 0}));
  EXPECT_EQ(groups["focused"], pf::Value(pf::Array{0, 2}));
  EXPECT_EQ(groups["groups"], pf::Value(pf::Array{pf::Array{1, 4}, pf::Array{3}}));
}

TEST_F(ScriptStore, UnavailableFailedAndStatus) {
  setText(u"Some teh text.", false);
  pf::Array sent = items(request());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(received(
      pf::Object{{"type", "failed"}, {"ids", pf::Array{*sent[0].string("id")}}, {"reason", "unavailable"}}));
  EXPECT_TRUE(store->flag("unavailable"));
  EXPECT_FALSE(store->flag("checking"));
  // Asked again by the next request; a result makes checking available again.
  pf::Array again = items(request());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(received(resultsFor(again)));
  EXPECT_FALSE(store->flag("unavailable"));
  EXPECT_TRUE(received(pf::Object{{"type", "status"}, {"unavailable", true}}));
  EXPECT_FALSE(received(pf::Object{{"type", "status"}, {"unavailable", true}}));
  EXPECT_TRUE(store->flag("unavailable"));
}

TEST_F(ScriptStore, SummaryAndEventPropertiesCarryNoText) {
  setText(u"I saw teh cat. We recieve mail.", false);
  EXPECT_TRUE(SentenceStore::dictionary(store->invoke("checkSummary")).empty()) << "nothing done yet";
  checkAll();
  auto list = build();
  ASSERT_EQ(list.size(), 2u);
  pf::Object card = SentenceStore::dictionary(store->invoke("cardProps", {list[0].id}));
  EXPECT_EQ(card, (pf::Object{{"category", "spelling"}, {"words", 1}, {"where", "field"}}));
  EXPECT_TRUE(SentenceStore::dictionary(store->invoke("cardProps", {"unknown"})).empty());
  pf::Object group =
      SentenceStore::dictionary(store->invoke("groupProps", {pf::Array{list[0].id, list[1].id}}));
  EXPECT_EQ(group, (pf::Object{{"suggestions", 2}, {"categories", "spelling"}, {"pages", 0}}));
  store->invoke("outcome", {pf::Array{list[1].id}, "fixed_pill"});
  EXPECT_EQ(build().size(), 1u) << "a fixed suggestion is not shown again";
  pf::Object summary = SentenceStore::dictionary(store->invoke("checkSummary"));
  EXPECT_EQ(summary["sentences"], pf::Value(2));
  EXPECT_EQ(summary["checked"], pf::Value(2));
  EXPECT_EQ(summary["suggestions"], pf::Value(2));
  EXPECT_EQ(summary["fixed"], pf::Value(1));
  EXPECT_EQ(summary["dismissed"], pf::Value(0));
  EXPECT_TRUE(SentenceStore::dictionary(store->invoke("checkSummary")).empty()) << "reported once";
  for (const auto& props : {card, group, summary})
    for (const auto& [key, value] : props)
      if (value.asString()) EXPECT_EQ(value.asString()->find("teh"), std::string::npos) << key;
}

TEST_F(ScriptStore, LoneSurrogatesSurviveTheWholeRoad) {
  std::u16string lone(1, char16_t(0xD800));
  std::u16string text = u"Cut " + lone + u" here teh end. \U0001F600 And teh.";
  setText(text, false);
  pf::Array sent = items(request());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(u16(*sent[0].find("text")), u"Cut " + lone + u" here teh end.");
  received(resultsFor(sent));
  auto list = build();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].range, pf::CFRangeMake(11, 3));
  EXPECT_EQ(list[0].before, u"Cut " + lone + u" here ");
  EXPECT_EQ(list[1].range, pf::CFRangeMake(27, 3));
  EXPECT_EQ(list[1].before, u"\U0001F600 And ");
}

TEST_F(ScriptStore, PickerToken) {
  struct Case {
    std::u16string text;
    int caret;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {u"hi @ann", 7, {3, 7}},   {u"hi @an more", 6, {3, 6}},  {u"see #gen", 8, {4, 8}},
      {u"smile :jo", 9, {6, 9}}, {u"/remind me", 3, {0, 7}},   {u"a/b", 3, {}},
      {u"plain word", 5, {}},    {u"caret at space ", 15, {}}, {u"short", 99, {}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(SentenceStore::ints(store->callApi("pickerToken", {k.text, k.caret})), k.expected)
        << pf::fromUTF16(k.text);
}

TEST_F(ScriptStore, PagesOnScreenPicksTheMostVisible) {
  // Pages 100 high stacked with gaps of 10; the view shows parts of pages 2 to 5.
  auto frame = [](std::int64_t i) -> std::optional<pf::CGRect> {
    return pf::CGRectMake(0, i * 110, 500, 100);
  };
  auto view = pf::CGRectMake(0, 250, 500, 400);  // 250..650: pages 2 (220-320), 3, 4, 5 (550-650)
  EXPECT_EQ(store->pagesOnScreen(10, view, 4, frame), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(store->pagesOnScreen(10, view, 2, frame), (std::vector<std::int64_t>{3, 4}));
  // A long document is searched, not asked page by page.
  int asked = 0;
  auto counted = [&](std::int64_t i) -> std::optional<pf::CGRect> {
    ++asked;
    return pf::CGRectMake(0, i * 110, 500, 100);
  };
  EXPECT_EQ(store->pagesOnScreen(5000, pf::CGRectMake(0, 110 * 3000 + 20, 500, 150), 4, counted),
            (std::vector<std::int64_t>{3000, 3001}));
  EXPECT_LT(asked, 40);
  // Frames unknown for some pages: only the known visible ones count.
  auto holes = [](std::int64_t i) -> std::optional<pf::CGRect> {
    if (i % 2) return std::nullopt;
    return pf::CGRectMake(0, i * 110, 500, 100);
  };
  EXPECT_EQ(store->pagesOnScreen(100, view, 4, holes), (std::vector<std::int64_t>{2, 4}));
  EXPECT_TRUE(store->pagesOnScreen(0, view, 4, frame).empty());
  EXPECT_TRUE(store->pagesOnScreen(10, view, 0, frame).empty());
}

}  // namespace
