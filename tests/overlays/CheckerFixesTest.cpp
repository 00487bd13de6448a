// Acting on suggestions: finding one, dismissing, one fix, fix-all with its order, counts, stop
// and ranges, and writing into another page, cell or comment.
#include <gtest/gtest.h>

#include "CheckerFixture.h"
#include "every-app/TextRanges.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/sim/Keyboard.h"

namespace tessaly::testing {
namespace {

using Strings = std::vector<std::string>;
using Kind = EveryAppChecker::Page::Kind;

Suggestion fix(std::string id, std::int64_t location, std::int64_t length, std::u16string original,
               std::u16string replacement) {
  return Suggestion{std::move(id), {location, length}, std::move(original), std::move(replacement), u"", u""};
}

class CheckerFixesTest : public CheckerTest {
 protected:
  // A plain field entered, with suggestions, and one other page with its own.
  void SetUp() override {
    f = plain(u"The text of the field.");
    held = focused(f);
    checker->fieldChanged(held);
    page = sibling(f, u"Another page.");
    checker->suggestions = {fix("a", 0, 3, u"The", u"A")};
    checker->otherPages = {
        {page, Kind::page, true, u"Another page.", {fix("p", 0, 7, u"Another", u"One more")}}};
    checker->documentPages = {f.element(), page->element};
    takeCalls();
    takeSent();
    takeLines();
    updates = 0;
  }
  static std::string written(const FakeFields::Write& w) {
    return pf::fromUTF16(w.expected.value_or(u"-")) + "@" + std::to_string(w.range.location) + "+" +
           std::to_string(w.range.length) + ">" + pf::fromUTF16(w.with);
  }
  Strings writes() {
    Strings out;
    for (const auto& w : fields->writes) out.push_back(written(w));
    fields->writes.clear();
    return out;
  }

  SimField f;
  std::shared_ptr<FocusedField> held;
  std::shared_ptr<FocusedField> page;
};

TEST_F(CheckerFixesTest, SuggestionsAreFoundInTheFieldThenInThePages) {
  checker->otherPages[0].suggestions.push_back(fix("a", 5, 1, u"x", u"y"));
  auto found = checker->suggestion("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->field, held);
  EXPECT_EQ(found->suggestion.replacement, u"A");
  found = checker->suggestion("p");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->field, page);
  EXPECT_FALSE(checker->suggestion("nope"));

  // Without a field only the pages are searched.
  checker->field = nullptr;
  found = checker->suggestion("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->field, page);
}

TEST_F(CheckerFixesTest, DismissingTellsTheStoreAndRebuildsEvenForAnUnknownId) {
  checker->dismiss("ghost");
  auto calls = takeCalls();
  EXPECT_EQ(names(calls), (Strings{"outcome", "dismiss", "build"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["ghost"],"dismissed"])");
  EXPECT_EQ(json(pf::Value(*find(calls, "dismiss"))), R"(["ghost"])");
  EXPECT_EQ(updates, 1);
}

TEST_F(CheckerFixesTest, ApplyingAFixOfTheField) {
  auto result = checker->apply("a");
  EXPECT_EQ(result, WriteResult::direct);
  EXPECT_EQ(writes(), Strings{"The@0+3>A"});
  auto calls = takeCalls();
  // The store's text follows the fix, then the field is followed again at once: the lists
  // are rebuilt from its new text.
  EXPECT_EQ(names(calls), (Strings{"outcome", "carryOver", "paged", "build"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["a"],"fixed_card"])");
  EXPECT_EQ(json(pf::Value(*find(calls, "carryOver"))),
            R"([[{"id":"a","length":3,"replacement":"A","start":0}]])");
  EXPECT_EQ(takeLines(), Strings{"[every-app] applied a fix in com.example.notes: direct"});
  EXPECT_EQ(updates, 1);
}

TEST_F(CheckerFixesTest, ApplyingAFixOfAnotherPageReadsThePagesAgain) {
  EXPECT_EQ(checker->apply("p"), WriteResult::direct);
  auto calls = takeCalls();
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["p"],"fixed_card"])");
  EXPECT_FALSE(find(calls, "carryOver"));
  EXPECT_TRUE(find(calls, "setPages"));
  EXPECT_TRUE(find(calls, "build"));
}

TEST_F(CheckerFixesTest, AStaleFixReadsItsTextAgain) {
  // Another page: read again, so its ranges follow its text.
  fields->results = {{WriteResult::changed, std::nullopt, nullptr}};
  EXPECT_EQ(checker->apply("p"), WriteResult::changed);
  auto calls = takeCalls();
  EXPECT_FALSE(find(calls, "outcome"));
  EXPECT_TRUE(find(calls, "setPages"));
  // The focused field: followed again, without an outcome or a carry-over. (This store builds
  // nothing, so the rebuild above emptied the list.)
  checker->suggestions = {fix("a", 0, 3, u"The", u"A")};
  fields->results = {{WriteResult::changed, std::nullopt, nullptr}};
  EXPECT_EQ(checker->apply("a"), WriteResult::changed);
  EXPECT_EQ(names(takeCalls()), (Strings{"paged", "build"}));
}

TEST_F(CheckerFixesTest, WhatAWriteReportsAndLogs) {
  struct Case {
    FakeFields::Scripted write;
    const char* line;
    bool told;
    const char* error;  // the start of the error line, or ""
  } cases[] = {
      {{WriteResult::changed, std::nullopt, nullptr},
       "[every-app] applied a fix in com.example.notes: changed",
       false,
       "[error] app_write/fix text_changed changed=1 failed=0 stopped=0 written=0 on com.example.notes"},
      {{WriteResult::failed, std::nullopt, nullptr},
       "[every-app] applied a fix in com.example.notes: failed",
       false,
       "[error] app_write/fix exec_failed changed=0 failed=1 stopped=0 written=0 on com.example.notes"},
      {{WriteResult::paste, std::nullopt,
        [](FocusedField& field) {
          field.pasteWaitMs = 120;
          field.keptLink = true;
        }},
       "[every-app] applied a fix in com.example.notes: paste, paste landed after 120 ms, as a link",
       true,
       ""},
      {{WriteResult::direct, "landed 2 early, repaired",
        [](FocusedField& field) {
          field.selectShift = -2;
          field.selectNote = "selection read back late 3 times, no match within 8";
        }},
       "[every-app] applied a fix in com.example.notes: direct (landed 2 early, repaired), selection off by "
       "-2, "
       "selection read back late 3 times, no match within 8",
       true,
       ""},
  };
  for (const auto& c : cases) {
    resetErrorReports();
    checker->suggestions = {fix("a", 0, 3, u"The", u"A")};
    fields->results = {c.write};
    checker->apply("a");
    auto logged = takeLines();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), c.line);
    if (*c.error) {
      ASSERT_EQ(logged.size(), 2u) << c.line;
      EXPECT_EQ(logged[0], c.error);
    } else {
      EXPECT_EQ(logged.size(), 1u) << c.line;
    }
    EXPECT_EQ(find(takeCalls(), "outcome").has_value(), c.told) << c.line;
  }
}

TEST_F(CheckerFixesTest, ApplyingAnUnknownIdDoesNothing) {
  EXPECT_EQ(checker->apply("ghost"), std::nullopt);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(CheckerFixesTest, FixAllWritesFromTheEndBackwardsInAStableOrder) {
  checker->suggestions = {fix("a", 5, 1, u"a", u"A"), fix("b", 20, 1, u"b", u"B"),
                          fix("c", 20, 1, u"c", u"C")};
  checker->otherPages.clear();
  checker->documentPages.clear();
  auto results = fixAll(std::nullopt).value();
  EXPECT_EQ(writes(), (Strings{"b@20+1>B", "c@20+1>C", "a@5+1>A"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].field, held);
  auto calls = takeCalls();
  EXPECT_EQ(names(calls), (Strings{"outcome", "carryOver", "paged", "build"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["b","c","a"],"fixed_all"])");
  EXPECT_EQ(takeLines(), Strings{R"([every-app] fixed all in com.example.notes: ["direct": 3])"});
}

TEST_F(CheckerFixesTest, FixAllRanges) {
  checker->suggestions = {fix("first", 10, 3, u"abc", u"vwxyz"), fix("second", 30, 2, u"de", u"")};
  checker->otherPages.clear();
  auto results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ranges, (std::vector<CFRange>{{32, 0}, {10, 5}}));
}

TEST_F(CheckerFixesTest, AFailedWriteStopsFixAll) {
  checker->suggestions = {fix("s1", 40, 1, u"a", u"b"), fix("s2", 30, 1, u"a", u"b"),
                          fix("s3", 20, 1, u"a", u"b"), fix("s4", 10, 1, u"a", u"b")};
  fields->results = {{WriteResult::paste, std::nullopt, nullptr},
                     {WriteResult::failed, "landed 1 late, repair failed",
                      [](FocusedField& field) { field.selectNote = "selection check ran out of time"; }}};
  resetErrorReports();
  auto results = fixAll(std::nullopt).value();
  EXPECT_EQ(writes().size(), 2u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ranges, (std::vector<CFRange>{{40, 1}}));
  auto calls = takeCalls();
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["s1"],"fixed_all"])");
  EXPECT_EQ(json(pf::Value(*find(calls, "carryOver"))),
            R"([[{"id":"s1","length":1,"replacement":"b","start":40}]])");
  auto logged = takeLines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(
      logged[0],
      "[error] app_write/fix_all exec_failed changed=0 failed=1 stopped=2 written=1 on com.example.notes");
  EXPECT_EQ(
      logged[1],
      R"([every-app] fixed all in com.example.notes: ["failed": 1, "paste": 1, "stopped": 2, "uneven write": 1], )"
      "selection check ran out of time, last uneven: landed 1 late, repair failed");
}

TEST_F(CheckerFixesTest, ChangedAndWrongWritesDoNotStopFixAll) {
  checker->suggestions = {fix("s1", 30, 1, u"a", u"b"), fix("s2", 20, 1, u"a", u"b"),
                          fix("s3", 10, 1, u"a", u"b")};
  fields->results = {{WriteResult::changed, std::nullopt, nullptr},
                     {WriteResult::wrong, std::nullopt, nullptr}};
  auto results = fixAll(std::nullopt).value();
  EXPECT_EQ(writes().size(), 3u);
  EXPECT_EQ(results[0].ranges, (std::vector<CFRange>{{10, 1}}));
  EXPECT_EQ(json(pf::Value(*find(takeCalls(), "outcome"))), R"([["s3"],"fixed_all"])");
}

TEST_F(CheckerFixesTest, NothingWrittenStillGivesTheFieldAndCarriesOverNothing) {
  fields->results = {{WriteResult::changed, std::nullopt, nullptr}};
  checker->otherPages.clear();
  auto results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ranges.empty());
  auto calls = takeCalls();
  EXPECT_FALSE(find(calls, "outcome"));
  EXPECT_EQ(json(pf::Value(*find(calls, "carryOver"))), "[[]]");
}

TEST_F(CheckerFixesTest, FixAllOfABadgeGroupWritesItsPagesAndReadsThemAgain) {
  auto other = sibling(f, u"Third page.");
  checker->otherPages.push_back(
      {other, Kind::cell, true, u"Third page.", {fix("q", 0, 5, u"Third", u"3rd")}});
  checker->badgeGroups = {{1, 9, 0}};

  EXPECT_TRUE(fixAll(1).value().empty());  // no such group: nothing at all
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(takeCalls().empty());

  auto results = fixAll(0).value();
  EXPECT_EQ(writes(), (Strings{"Third@0+5>3rd", "Another@0+7>One more"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].field, other);
  EXPECT_EQ(results[1].field, page);
  auto calls = takeCalls();
  EXPECT_FALSE(find(calls, "carryOver"));
  // The pages are read again once, after all writes; a plain field has no document to list.
  EXPECT_EQ(names(calls), (Strings{"outcome", "outcome", "setPages", "request", "build"}));
  auto logged = takeLines();
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            R"([every-app] fixed all in com.example.notes (another page, cell or comment): ["direct": 1])");
}

TEST_F(CheckerFixesTest, FixAllOfTheFieldsBadgeWithOnlyItsPartsHavingFixes) {
  checker->suggestions.clear();
  checker->focusedParts = {0};
  auto results = fixAll(std::nullopt).value();
  EXPECT_EQ(writes(), Strings{"Another@0+7>One more"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].field, page);
  EXPECT_TRUE(find(takeCalls(), "setPages"));

  // No suggestions anywhere: nothing is written or read.
  checker->otherPages.clear();
  EXPECT_TRUE(fixAll(std::nullopt).value().empty());
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(CheckerFixesTest, FixAllOfTheFieldAndItsPartsTogether) {
  checker->focusedParts = {0};
  auto results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].field, held);
  EXPECT_EQ(results[1].field, page);
  auto calls = takeCalls();
  // The field's store text follows its fixes; the page is read again once, after all writes.
  EXPECT_EQ(names(calls),
            (Strings{"outcome", "carryOver", "paged", "build", "outcome", "setPages", "request", "build"}));
}

// The live way: FocusedField writes into the simulated application.
TEST_F(CheckerFixesTest, ALiveFixLandsInTheApplication) {
  useLiveFields();
  auto live = plain(u"Their going home.");
  checker->fieldChanged(focused(live));
  checker->suggestions = {fix("s", 0, 5, u"Their", u"They're")};
  takeCalls();
  takeLines();
  EXPECT_EQ(checker->apply("s"), WriteResult::direct);
  EXPECT_EQ(live.store->text(), u"They're going home.");
  EXPECT_TRUE(find(takeCalls(), "carryOver"));

  // The field was followed again: the fix is no longer offered, and a second click on it
  // writes nothing.
  EXPECT_FALSE(checker->suggestion("s"));
  EXPECT_EQ(checker->apply("s"), std::nullopt);
  EXPECT_EQ(live.store->text(), u"They're going home.");
  // Offered again all the same, its range no longer holds what it expects.
  checker->suggestions = {fix("s", 0, 5, u"Their", u"They're")};
  EXPECT_EQ(checker->apply("s"), WriteResult::changed);
  EXPECT_EQ(live.store->text(), u"They're going home.");
}

// The application's own sentence store and FocusedField's own writing: the suggestions are the
// store's, built from answers to the checker's real check message.
class LiveFixesTest : public CheckerTest {
 protected:
  LiveFixesTest() : CheckerTest(CheckerBundle::realStore()) {}
  void SetUp() override { useLiveFields(); }

  struct Fix {
    std::int64_t start, length;
    std::u16string replacement;
  };
  // Follows a field with the text and answers every sentence the checker sends with the fixes
  // whose start lies in it (starts in the whole text).
  SimField follow(std::u16string text, const std::vector<Fix>& fixes) {
    auto live = plain(text);
    checker->fieldChanged(focused(live));
    pf::Array results;
    std::int64_t from = 0;
    for (const pf::Value& check : takeChecks())
      for (const pf::Value& item : *check.find("items")->asArray()) {
        std::u16string sentence = pf::toUTF16(*item.string("text"));
        auto at = static_cast<std::int64_t>(text.find(sentence, static_cast<std::size_t>(from)));
        from = at + static_cast<std::int64_t>(sentence.size());
        pf::Array answer;
        for (const Fix& f : fixes)
          if (f.start >= at && f.start <= from)
            answer.push_back(pf::Object{{"start", f.start - at},
                                        {"length", f.length},
                                        {"replacement", pf::fromUTF16(f.replacement)}});
        results.push_back(pf::Object{{"id", *item.string("id")}, {"fixes", answer}});
      }
    checker->port->onMessage(
        pf::Object{{"type", "results"}, {"fieldId", "native-field"}, {"results", std::move(results)}});
    // The lists are rebuilt for the answers a moment later.
    clock->advance(EveryAppChecker::ANSWERS_REBUILT_EVERY);
    return live;
  }
};

TEST_F(LiveFixesTest, StaleFixesWriteNothingAndAClickWritesOnce) {
  struct Case {
    const char* name;
    std::u16string text;
    Fix fix;
    // What the user types before the fix is applied: where, and what.
    std::optional<std::pair<std::int64_t, std::u16string>> typed;
    WriteResult result;
    std::u16string after;
  } cases[] = {
      {"an insertion",
       u"Hello John how are you",
       {10, 0, u","},
       std::nullopt,
       WriteResult::direct,
       u"Hello John, how are you"},
      {"a replacement that holds its original",
       u"It is a apple.",
       {6, 1, u"an"},
       std::nullopt,
       WriteResult::direct,
       u"It is an apple."},
      {"typed before an insertion",
       u"I have a dog that barks",
       {12, 0, u","},
       std::pair<std::int64_t, std::u16string>{9, u"big "},
       WriteResult::changed,
       u"I have a big dog that barks"},
      {"typed before a fix, its original now where it stood",
       u"Go to teh shop",
       {6, 3, u"the"},
       std::pair<std::int64_t, std::u16string>{6, u"teh "},
       WriteResult::changed,
       u"Go to teh teh shop"},
  };
  for (auto& c : cases) {
    auto live = follow(c.text, {c.fix});
    ASSERT_EQ(checker->suggestions.size(), 1u) << c.name;
    const Suggestion offered = checker->suggestions[0];
    if (c.typed) live.store->replace({c.typed->first, 0}, c.typed->second);

    EXPECT_EQ(checker->apply(offered.id), c.result) << c.name;
    EXPECT_EQ(pf::fromUTF16(live.store->text()), pf::fromUTF16(c.after)) << c.name;
    if (c.result == WriteResult::direct) {
      // The field was followed again at once: what was fixed is gone from the list, and a
      // second click on the same card writes nothing.
      EXPECT_FALSE(checker->suggestion(offered.id)) << c.name;
      EXPECT_EQ(checker->apply(offered.id), std::nullopt) << c.name;
    }
    // Even a list that still showed the old suggestion would write nothing.
    checker->suggestions = {offered};
    EXPECT_EQ(checker->apply(offered.id), WriteResult::changed) << c.name;
    EXPECT_EQ(pf::fromUTF16(live.store->text()), pf::fromUTF16(c.after)) << c.name;
  }
}

TEST_F(LiveFixesTest, AfterAFixTheOtherRangesMove) {
  auto live = follow(u"I saw teh cat and teh dog.", {{6, 3, u"the"}, {18, 3, u"the"}});
  ASSERT_EQ(checker->suggestions.size(), 2u);
  auto first = checker->suggestions[0];
  auto second = checker->suggestions[1];
  live.store->replace({0, 0}, u"Oh, ");
  // Typed ahead of both: the field's next change has not come yet, so the fix is refused...
  EXPECT_EQ(checker->apply(first.id), WriteResult::changed);
  // ...and the field is followed again: the ranges have moved with the text.
  ASSERT_EQ(checker->suggestions.size(), 2u);
  EXPECT_EQ(checker->suggestions[0].range.location, 10);
  EXPECT_EQ(checker->apply(checker->suggestions[1].id), WriteResult::direct);
  EXPECT_EQ(live.store->text(), u"Oh, I saw teh cat and the dog.");
  ASSERT_EQ(checker->suggestions.size(), 1u);
  EXPECT_EQ(checker->suggestions[0].range.location, 10);
  EXPECT_NE(checker->suggestions[0].id, second.id);
}

TEST_F(LiveFixesTest, FixAllWritesEveryFixOnceAndAStaleRunNothing) {
  auto live = follow(u"Teh cat saw teh dog.", {{0, 3, u"The"}, {12, 3, u"the"}});
  ASSERT_EQ(checker->suggestions.size(), 2u);
  auto offered = checker->suggestions;
  auto results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ranges.size(), 2u);
  EXPECT_EQ(live.store->text(), u"The cat saw the dog.");
  EXPECT_TRUE(checker->suggestions.empty());
  // The same fixes again, as a list that was not rebuilt would offer them.
  checker->suggestions = offered;
  results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ranges.empty());
  EXPECT_EQ(live.store->text(), u"The cat saw the dog.");
}

// After a fix, or after fix-all, the caret and selection are where the person had them, moved
// by the fixes before them, whichever road the writes took.
TEST_F(LiveFixesTest, TheCaretAndSelectionGoBackWhereThePersonHadThem) {
  const std::u16string text = u"Teh cat saw teh dog and a bird.";
  struct Case {
    const char* name;
    bool all;
    bool pasted;
    CFRange had;
    CFRange after;
  } cases[] = {
      {"fix-all, the caret at the end", true, false, {31, 0}, {31, 0}},
      {"fix-all by pastes, the caret at the end", true, true, {31, 0}, {31, 0}},
      {"fix-all, a selection between the fixes", true, false, {4, 3}, {4, 3}},
      {"fix-all, a selection over a fixed word", true, false, {12, 7}, {12, 7}},
      {"one fix, the caret at the end", false, false, {31, 0}, {31, 0}},
      {"one fix by a paste, the caret before it", false, true, {2, 0}, {2, 0}},
  };
  namespace ak = platform::appkit;
  for (auto& c : cases) {
    auto live = follow(text, {{0, 3, u"The"}, {12, 3, u"the"}, {24, 1, u"one"}});
    ASSERT_EQ(checker->suggestions.size(), 3u) << c.name;
    if (c.pasted) {
      platform::sim::addEditMenu(live.app);
      live.field->setSetHook(
          [](std::string_view name, const platform::ax::Value&) -> std::optional<platform::ax::AXError> {
            if (name == "AXSelectedText") return platform::ax::kAXErrorSuccess;
            return std::nullopt;
          });
    }
    live.store->setSelection(c.had);
    CFRange after = c.after;
    if (c.all) {
      fixAll(std::nullopt).value();
      EXPECT_EQ(pf::fromUTF16(live.store->text()), "The cat saw the dog and one bird.") << c.name;
      // "a" became "one" before the end.
      if (c.had.location == 31) after.location = 33;
    } else {
      // The last fix in the text: only what follows it moves.
      std::string id;
      for (auto& s : checker->suggestions)
        if (s.range.location == 24) id = s.id;
      EXPECT_EQ(checker->apply(id), c.pasted ? WriteResult::paste : WriteResult::direct) << c.name;
      if (c.had.location == 31) after.location = 33;
    }
    EXPECT_EQ(live.store->selection(), after) << c.name;
    clock->advance(1);
  }
}

// Fix-all in a field that takes every write as a paste: the user's pasteboard is back after the
// last one.
TEST_F(LiveFixesTest, FixAllByPastesLeavesTheUsersPasteboard) {
  namespace ak = platform::appkit;
  auto board = ak::Pasteboard::general();
  board->clearContents();
  board->setString(u"user secret", ak::NSPasteboardTypeString);
  auto live =
      follow(u"Teh cat saw teh dog and teh bird.", {{0, 3, u"The"}, {12, 3, u"the"}, {24, 3, u"the"}});
  ASSERT_EQ(checker->suggestions.size(), 3u);
  platform::sim::addEditMenu(live.app);
  live.field->setSetHook(
      [](std::string_view name, const platform::ax::Value&) -> std::optional<platform::ax::AXError> {
        if (name == "AXSelectedText") return platform::ax::kAXErrorSuccess;
        return std::nullopt;
      });
  auto results = fixAll(std::nullopt).value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ranges.size(), 3u);
  EXPECT_EQ(live.store->text(), u"The cat saw the dog and the bird.");
  EXPECT_EQ(platform::sim::pastes(live.app).size(), 3u);
  clock->advance(1);
  ASSERT_EQ(board->pasteboardItems().size(), 1u);
  EXPECT_EQ(board->stringForType(ak::NSPasteboardTypeString), u"user secret");
}

// Fix-all writes one fix per turn of the main queue. What the person (or the application)
// does between two writes: the fixes still to write follow their words or are left alone,
// never written into the wrong place, and what the person typed stays where they typed it.
TEST_F(LiveFixesTest, WhatThePersonTypesDuringFixAllStaysAndTheRestFollowsIt) {
  const std::u16string text = u"Teh cat sat. I saw teh dog and teh bird.";
  struct Case {
    const char* name;
    // Typed after the first write (the last fix in the text): where, what it replaces, what.
    CFRange at;
    std::u16string typed;
    std::u16string after;
    // The counts of the run's log line.
    const char* counts;
  } cases[] = {
      {"typed at the end",
       {40, 0},
       u" Yes.",
       u"The cat sat. I saw the dog and the bird. Yes.",
       R"(["direct": 3])"},
      {"typed at the start",
       {0, 0},
       u"Oh, ",
       u"Oh, The cat sat. I saw the dog and the bird.",
       R"(["direct": 3])"},
      // The word of a fix still to write was changed by the person: it is left as they made it.
      {"typed over a word still to fix",
       {19, 3},
       u"a",
       u"The cat sat. I saw a dog and the bird.",
       R"(["changed": 1, "direct": 2])"},
      // A sentence the person is editing is theirs: its fixes made for the old words are not
      // written; the other sentence's are, where its words now are.
      {"typed into the sentence of a fix still to write",
       {26, 0},
       u" barking",
       u"The cat sat. I saw teh dog barking and the bird.",
       R"(["changed": 1, "direct": 2])"},
      // Only a click: the caret stays where the person put it.
      {"a click into the first sentence",
       {8, 0},
       u"",
       u"The cat sat. I saw the dog and the bird.",
       R"(["direct": 3])"},
      // An edit over a word already fixed leaves the rest to write where it was.
      {"typed over the fixed word",
       {31, 3},
       u"one",
       u"The cat sat. I saw the dog and one bird.",
       R"(["direct": 3])"},
  };
  for (auto& c : cases) {
    // The last case's text changed: the checks that brought are not this case's.
    takeChecks();
    auto live = follow(text, {{0, 3, u"The"}, {19, 3, u"the"}, {31, 3, u"the"}});
    ASSERT_EQ(checker->suggestions.size(), 3u) << c.name;
    live.store->setSelection({40, 0});
    takeLines();
    std::optional<std::vector<EveryAppChecker::FieldRanges>> done;
    checker->applyAll(std::nullopt,
                      [&](std::vector<EveryAppChecker::FieldRanges> r) { done = std::move(r); });
    // The first turn writes the last fix; then the person types, and their caret is after it.
    bool typed = false;
    pf::mainAsync([&] {
      typed = live.store->text() == u"Teh cat sat. I saw teh dog and the bird.";
      live.store->replace(c.at, c.typed);
      live.store->setSelection({c.at.location + static_cast<std::int64_t>(c.typed.size()), 0});
    });
    clock->runPending();
    ASSERT_TRUE(done) << c.name;
    EXPECT_TRUE(typed) << c.name << ": the person typed after the first write only";
    EXPECT_EQ(pf::fromUTF16(live.store->text()), pf::fromUTF16(c.after)) << c.name;
    // The person's caret is after what they typed, moved by the fixes written before it.
    const std::u16string& shown = c.after;
    const std::u16string mark = c.typed;
    auto caret =
        mark.empty()
            ? c.at.location
            : static_cast<std::int64_t>(
                  shown.find(mark, static_cast<std::size_t>(std::max<std::int64_t>(0, c.at.location - 2))) +
                  mark.size());
    EXPECT_EQ(live.store->selection(), (CFRange{caret, 0})) << c.name;
    auto logged = takeLines();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        std::string("[every-app] fixed all in com.example.notes: ") + c.counts),
              logged.end())
        << c.name;
    // Every flashed range holds a replacement of the text as it is now.
    ASSERT_EQ(done->size(), 1u) << c.name;
    for (const CFRange& r : (*done)[0].ranges) {
      auto shown = substring(live.store->text(), r);
      EXPECT_TRUE(shown == u"The" || shown == u"the") << c.name << " at " << r.location;
    }
    clock->advance(1);
  }
}

TEST_F(LiveFixesTest, DuringFixAllTheFieldIsFollowedOnceAtTheEnd) {
  auto live = follow(u"Teh cat saw teh dog.", {{0, 3, u"The"}, {12, 3, u"the"}});
  ASSERT_EQ(checker->suggestions.size(), 2u);
  int updatesBefore = updates;
  std::optional<std::vector<EveryAppChecker::FieldRanges>> done;
  checker->applyAll(std::nullopt, [&](std::vector<EveryAppChecker::FieldRanges> r) { done = std::move(r); });
  EXPECT_TRUE(checker->fixingAll());
  // The engine tells of the change (a new object for the same field) between the writes: the
  // lists are not rebuilt for it meanwhile.
  int updatesMeanwhile = -1;
  pf::mainAsync([&] {
    checker->fieldChanged(focused(live));
    updatesMeanwhile = updates;
  });
  // Another fix-all while this one is out writes nothing and gives nothing.
  std::optional<std::vector<EveryAppChecker::FieldRanges>> second;
  checker->applyAll(std::nullopt,
                    [&](std::vector<EveryAppChecker::FieldRanges> r) { second = std::move(r); });
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  clock->runPending();
  ASSERT_TRUE(done);
  EXPECT_FALSE(checker->fixingAll());
  EXPECT_EQ(updatesMeanwhile, updatesBefore);
  EXPECT_EQ(updates, updatesBefore + 1);
  EXPECT_EQ(live.store->text(), u"The cat saw the dog.");
  EXPECT_TRUE(checker->suggestions.empty());
  EXPECT_EQ((*done)[0].ranges.size(), 2u);
}

// Telling the store of a long document's fixes and following the field afterwards are each as
// much work as a turn of the main loop should hold: they take one turn each. A person who leaves
// the field between the two is not made to wait for the old field's follow.
TEST_F(LiveFixesTest, TheEndOfAFixAllTakesATurnToTellAndOneToFollow) {
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "leaving in between" : "staying");
    auto live = follow(u"Teh cat saw teh dog.", {{0, 3, u"The"}, {12, 3, u"the"}});
    ASSERT_EQ(checker->suggestions.size(), 2u);
    auto other = plain(u"Another field.", "com.example.mail");
    takeLines();
    int updatesBefore = updates;
    std::optional<std::vector<EveryAppChecker::FieldRanges>> done;
    checker->applyAll(std::nullopt,
                      [&](std::vector<EveryAppChecker::FieldRanges> r) { done = std::move(r); });
    // After every turn: whether the fixes were told (logged), and whether the field was followed.
    std::vector<std::pair<bool, bool>> turns;
    bool told = false;
    std::function<void()> look = [&] {
      for (const auto& line : takeLines())
        if (line.rfind("[every-app] fixed all in com.example.notes: ", 0) == 0) told = true;
      bool followed = checker->text == u"The cat saw the dog.";
      turns.emplace_back(told, followed);
      if (leaves && told && !followed) checker->fieldChanged(focused(other));
      if (checker->fixingAll()) pf::mainAsync(look);
    };
    pf::mainAsync(look);
    clock->runPending();
    ASSERT_TRUE(done);
    EXPECT_EQ(live.store->text(), u"The cat saw the dog.");
    EXPECT_NE(std::find(turns.begin(), turns.end(), std::make_pair(true, false)), turns.end())
        << "the field was followed in the turn that told the store of the fixes";
    ASSERT_EQ(done->size(), 1u);
    if (leaves) {
      EXPECT_EQ(checker->field->element, focused(other)->element);
      EXPECT_EQ(checker->text, u"Another field.");
      EXPECT_TRUE((*done)[0].ranges.empty());
    } else {
      EXPECT_EQ(turns.back(), std::make_pair(true, true));
      EXPECT_EQ(updates, updatesBefore + 1);
      EXPECT_TRUE(checker->suggestions.empty());
      EXPECT_EQ((*done)[0].ranges.size(), 2u);
    }
    clock->advance(1);
  }
}

TEST_F(LiveFixesTest, LeavingTheFieldDuringFixAllStopsIt) {
  auto live =
      follow(u"Teh cat saw teh dog and teh bird.", {{0, 3, u"The"}, {12, 3, u"the"}, {24, 3, u"the"}});
  ASSERT_EQ(checker->suggestions.size(), 3u);
  auto other = plain(u"Another field.", "com.example.mail");
  takeLines();
  takeCalls();
  std::optional<std::vector<EveryAppChecker::FieldRanges>> done;
  checker->applyAll(std::nullopt, [&](std::vector<EveryAppChecker::FieldRanges> r) { done = std::move(r); });
  pf::mainAsync([&] { checker->fieldChanged(focused(other)); });
  clock->runPending();
  ASSERT_TRUE(done);
  // One fix was written before the person went to the other field; the rest were not tried.
  EXPECT_EQ(live.store->text(), u"Teh cat saw teh dog and the bird.");
  auto logged = takeLines();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      R"([every-app] fixed all in com.example.notes: ["direct": 1, "stopped": 2])"),
            logged.end());
  // Nothing flashes in a field left behind, and the store was not told of the old field's fixes
  // once it followed the new one.
  ASSERT_EQ(done->size(), 1u);
  EXPECT_TRUE((*done)[0].ranges.empty());
  EXPECT_EQ(checker->field->element, focused(other)->element);
}

}  // namespace
}  // namespace tessaly::testing
