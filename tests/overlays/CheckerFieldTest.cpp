// The checker following the focused field: what the store is told on each kind of field change,
// when the check port is renewed, the check message, the rebuild of the suggestion lists and
// the relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CheckerFixture.h"

namespace tessaly::testing {
namespace {

using Strings = std::vector<std::string>;

class CheckerFieldTest : public CheckerTest {
 protected:
  // A field entered and settled: the calls and messages of getting there are taken.
  std::shared_ptr<FocusedField> enter(const SimField& f) {
    auto made = focused(f);
    checker->fieldChanged(made);
    takeCalls();
    takeSent();
    takeLines();
    // The count of updates starts again as well, so a test counts just the notifications that come
    // after entering. The object is returned so that a test can compare it with the one the
    // checker holds later.
    updates = 0;
    return made;
  }
};

TEST_F(CheckerFieldTest, StartsIdle) {
  EXPECT_FALSE(checker->field);
  EXPECT_FALSE(checker->port);
  EXPECT_TRUE(checker->text.empty());
  EXPECT_TRUE(checker->suggestions.empty());
  EXPECT_TRUE(checker->walkParts);
  EXPECT_EQ(checker->pagesRead, distantPast);
  EXPECT_EQ(checker->partsWalked, distantPast);
  // Making a checker calls nothing in the store; the first calls come with the first field.
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(CheckerFieldTest, EnteringAFieldResetsSetsTheTextChecksAndRebuilds) {
  auto f = plain(u"One. Two.");
  // answer() gives the test store JavaScript for one name: a value to return, or, as in later
  // tests, a function run on the arguments of the call.
  answer("request", R"({sentences: 2, toCheck: 2, urgent: 1, items: [{id: 'c1'}, {id: 'c2'}]})");
  checker->fieldChanged(focused(f));

  auto calls = takeCalls();
  // The order matters: reset is given what take returned, the text is set before request looks for
  // sentences to check, and build comes last so that the lists reflect everything before it.
  EXPECT_EQ(names(calls), (Strings{"take", "reset", "clearWaiting", "clearText", "paged", "setText",
                                   "setPages", "request", "build"}));
  // The arguments are the element's token, which is 1 for the first element met, the application,
  // the text and the bodies, of which a plain field has none. Nothing was kept for this field, so
  // reset below gets null.
  EXPECT_EQ(json(pf::Value(*find(calls, "take"))), R"([1,"com.example.notes","One. Two.",[]])");
  EXPECT_EQ(json(pf::Value(*find(calls, "reset"))), "[null]");
  EXPECT_EQ(json(pf::Value(*find(calls, "paged"))), "[false]");
  // Spans are start and end offsets, the end not included: "One." is 0 to 4, the space at 4
  // belongs to neither sentence, and "Two." is 5 to 9. keepEdit is false because the text is that
  // of a newly entered field.
  EXPECT_EQ(json(pf::Value(*find(calls, "setText"))),
            R"(["One. Two.",{"keepEdit":false,"spans":[[0,4],[5,9]]}])");
  EXPECT_EQ(json(pf::Value(*find(calls, "request"))), R"([null,{"chat":false}])");
  EXPECT_EQ(json(pf::Value(*find(calls, "build"))), R"([{"hidden":[]}])");

  // The port is connected before the check is posted on it, and its URL is made from the bundle
  // identifier. Of the request's answer, items and urgent go into the message, while sentences and
  // toCheck go into the log line.
  EXPECT_EQ(
      takeSent(),
      (Strings{
          R"(connect ["port-1","vrel",{"url":"native://com.example.notes"}])",
          R"(portMessage ["port-1",{"fieldId":"native-field","items":[{"id":"c1"},{"id":"c2"}],"type":"check","urgent":1}])"}));
  EXPECT_EQ(takeLines(), Strings{"[every-app] text changed in com.example.notes: 2 sentences, 2 to check"});
  EXPECT_EQ(checker->text, u"One. Two.");
  EXPECT_EQ(checker->portApp, std::optional<std::string>("com.example.notes"));
  EXPECT_EQ(updates, 1);
}

TEST_F(CheckerFieldTest, TheSameFieldWithTheSameTextOnlyRebuilds) {
  auto f = plain(u"Same text.");
  auto held = enter(f);
  checker->fieldChanged(focused(f));  // a new object for the same element
  // Sameness goes by element and text, not by object: there is no reset and no request, yet the
  // lists are built again and the overlays are told.
  EXPECT_EQ(names(takeCalls()), (Strings{"paged", "build"}));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(updates, 1);
  // The newer object replaces the held one even when nothing else changed.
  EXPECT_NE(checker->field, held);
}

TEST_F(CheckerFieldTest, TheSameFieldWithNewTextKeepsTheEditAndChecks) {
  auto f = plain(u"Old text.");
  enter(f);
  // The range is a start and a length, so "Old" makes way for "New" and the text stays 9 units
  // long, which gives the single span 0 to 9 below.
  f.store->replace({0, 3}, u"New");
  checker->fieldChanged(focused(f));
  auto calls = takeCalls();
  EXPECT_EQ(names(calls), (Strings{"paged", "setText", "request", "build"}));
  // An edit of existing text in the same element passes keepEdit as true and does without reset,
  // so what the store holds for the field is not thrown away with each keystroke.
  EXPECT_EQ(json(pf::Value(*find(calls, "setText"))), R"(["New text.",{"keepEdit":true,"spans":[[0,9]]}])");
  EXPECT_EQ(takeChecks().size(), 1u);
  EXPECT_EQ(updates, 1);
}

TEST_F(CheckerFieldTest, AFieldGettingItsFirstTextStartsAfresh) {
  auto f = plain(u"");
  enter(f);
  auto firstPort = checker->port;
  f.store->replace({0, 0}, u"Hello.");
  checker->fieldChanged(focused(f));
  auto calls = takeCalls();
  // Going from empty to some text is treated as a start and not as an edit: reset runs and
  // keepEdit is false. take is not called this time, the element being the same as before.
  EXPECT_EQ(names(calls),
            (Strings{"reset", "clearWaiting", "clearText", "paged", "setText", "request", "build"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "setText"))), R"(["Hello.",{"keepEdit":false,"spans":[[0,6]]}])");
  // A reset outside documents renews the port even for the same application.
  EXPECT_NE(checker->port, firstPort);
  EXPECT_FALSE(firstPort->open);
  // The old port is closed before the new one is connected, and the check goes out on the new one
  // alone.
  EXPECT_EQ(
      takeSent(),
      (Strings{R"(portClosed ["port-1"])",
               R"(connect ["port-2","vrel",{"url":"native://com.example.notes"}])",
               R"(portMessage ["port-2",{"fieldId":"native-field","items":[],"type":"check","urgent":0}])"}));
}

TEST_F(CheckerFieldTest, ANewFieldWithEmptyTextStillReadsPagesAndChecks) {
  auto f = plain(u"");
  checker->fieldChanged(focused(f));
  auto calls = takeCalls();
  // An empty text skips setText, but setPages and request still run, so one check message is
  // posted all the same.
  EXPECT_EQ(names(calls),
            (Strings{"take", "reset", "clearWaiting", "clearText", "paged", "setPages", "request", "build"}));
  EXPECT_EQ(takeChecks().size(), 1u);
  EXPECT_EQ(updates, 1);
}

TEST_F(CheckerFieldTest, LeavingForNoFieldSummarisesRemembersAndEmpties) {
  auto f = plain(u"Some text.");
  enter(f);
  auto port = checker->port;
  // Put in by hand, so that leaving the field has something to empty.
  checker->suggestions.push_back(Suggestion{"s1", {0, 4}, u"Some", u"Sum", u"", u""});
  // The summary names its field 'web' while the event below says 'native': the checker's own value
  // replaces the one from the store.
  answer("checkSummary", R"({checked: 3, field: 'web'})");
  answer("rememberedTokens", "[1]");

  checker->fieldChanged(nullptr);
  // The summary and remember are asked for before clear, as both speak of the field being left.
  EXPECT_EQ(names(takeCalls()), (Strings{"checkSummary", "remember", "rememberedTokens", "clear"}));
  EXPECT_EQ(
      takeSent(),
      Strings{
          R"(message ["msg-2",{"event":"field_check_summarized","props":{"checked":3,"field":"native","text_type":"editable"},"type":"vrel-telemetry"},{}])"});
  EXPECT_FALSE(checker->field);
  EXPECT_TRUE(checker->text.empty());
  EXPECT_TRUE(checker->suggestions.empty());
  // The port outlives the field: leaving for no field neither closes nor renews it.
  EXPECT_EQ(checker->port, port);
  EXPECT_TRUE(port->open);
  EXPECT_EQ(updates, 1);

  // Nothing held: nothing more to leave.
  checker->fieldChanged(nullptr);
  EXPECT_EQ(names(takeCalls()), Strings{"clear"});
}

TEST_F(CheckerFieldTest, AnEmptySummaryIsNoEvent) {
  enter(plain(u"Text."));
  // A summary without entries sends no telemetry, so leaving a field where nothing was counted
  // stays silent.
  answer("checkSummary", "{}");
  checker->fieldChanged(nullptr);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(CheckerFieldTest, RememberingKeepsOnlyTheTokensTheStoreStillHolds) {
  auto a = plain(u"First.", "com.example.a");
  auto b = plain(u"Second.", "com.example.b");
  auto c = plain(u"Third.", "com.example.c");
  enter(a);  // token 1
  // The answer lists the tokens to keep. The checker drops the other elements from its table after
  // remember, so a test that moves between fields must name here the ones it wants to come back
  // to.
  answer("rememberedTokens", "[1]");
  checker->fieldChanged(focused(b));  // token 2
  auto calls = takeCalls();
  // The last argument is true because the focus went to another application; a move within one
  // application gives false. The list before it holds the tokens of the document's pages, none
  // here.
  EXPECT_EQ(json(pf::Value(*find(calls, "remember"))), R"([1,"com.example.a",[],true])");
  ASSERT_EQ(checker->store->tokens().size(), 2u);

  // Text and unknown numbers in the list are passed over: 'x' is no token and 7 belongs to no
  // element. 2 stays and 1 goes. c is given 3 after this pruning, or it would have been dropped
  // too, not being listed.
  answer("rememberedTokens", "[2, 'x', 7]");
  checker->fieldChanged(focused(c));  // token 3, and 1 is forgotten
  std::vector<std::int64_t> tokens;
  for (const auto& entry : checker->store->tokens()) tokens.push_back(entry.second);
  EXPECT_EQ(tokens, (std::vector<std::int64_t>{2, 3}));
  // Forgotten elements come back with a new token.
  checker->fieldChanged(focused(a));
  // The answer still lists 2 alone, so c's token 3 is gone by now. The count goes on regardless: a
  // gets 4, not its old 1 and not the freed 3.
  EXPECT_EQ(checker->store->tokens().back().second, 4);
}

TEST_F(CheckerFieldTest, MovingToAnotherApplicationTakesWhatWasRememberedThere) {
  auto notes = plain(u"Notes text.");
  auto mail = plain(u"Mail text.", "com.apple.mail");
  enter(mail);  // token 1
  answer("rememberedTokens", "[1]");
  enter(notes);
  auto firstPort = checker->port;

  // Mail's field again: the store gives back what it kept, with the document's pages.
  auto page = mail.window->makeChild("AXTextArea");
  // Asking for the token of an element not met before gives it one. Mail's field has 1 and the
  // notes field 2, so this page gets 3, the number seen in the arguments of reset.
  std::int64_t pageToken = checker->store->token(page->handle());
  // The page's token has to be listed, because the pruning comes before take: otherwise 3 would no
  // longer lead back to the page when take names it.
  answer("rememberedTokens", "[1, " + std::to_string(pageToken) + "]");
  answer("take", "(token, app, text, bodies) => ({pages: [" + std::to_string(pageToken) +
                     ", 99], results: {a: 1, b: 2, c: 3}, mark: 'kept'})");
  checker->fieldChanged(focused(mail));
  auto calls = takeCalls();
  EXPECT_EQ(names(calls),
            (Strings{"checkSummary", "remember", "rememberedTokens", "take", "reset", "clearWaiting",
                     "clearText", "paged", "setText", "setPages", "request", "build"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "remember"))), R"([2,"com.example.notes",[],true])");
  EXPECT_EQ(json(pf::Value(*find(calls, "take"))), R"([1,"com.apple.mail","Mail text.",[]])");
  // What take returned is handed to reset whole, with the unknown page 99 and the entry mark still
  // in it. The checker picks out what it needs without changing the object.
  EXPECT_EQ(json(pf::Value(*find(calls, "reset"))),
            R"([{"mark":"kept","pages":[3,99],"results":{"a":1,"b":2,"c":3}}])");
  // The pages given back by take make this true, where a field without kept pages gets false.
  EXPECT_EQ(json(pf::Value(*find(calls, "paged"))), "[true]");
  auto logged = takeLines();
  ASSERT_FALSE(logged.empty());
  // The number is that of the entries in results: a, b and c make 3.
  EXPECT_EQ(logged[0], "[every-app] back in com.apple.mail: 3 sentences' results kept");
  // 99 leads to no element and is left out of the checker's own list, which leaves the one page.
  ASSERT_EQ(checker->documentPages.size(), 1u);
  EXPECT_EQ(checker->documentPages[0], page->handle());
  EXPECT_NE(checker->port, firstPort);
  EXPECT_EQ(checker->portApp, std::optional<std::string>("com.apple.mail"));
}

TEST_F(CheckerFieldTest, MovingToAnotherFieldOfTheSameApplication) {
  auto f = plain(u"First field.");
  enter(f);
  auto port = checker->port;
  auto other = sibling(f, u"Second field.");
  checker->fieldChanged(other);
  auto calls = takeCalls();
  // Ends in false, as the field left and the one entered belong to the same application.
  EXPECT_EQ(json(pf::Value(*find(calls, "remember"))), R"([1,"com.example.notes",[],false])");
  // A reset outside documents renews the port.
  EXPECT_NE(checker->port, port);
}

TEST_F(CheckerFieldTest, MovingToAnotherPageOfTheSameDocument) {
  auto doc = makePagedDocument(*desktop, {u"Page one.", u"Page two.", u"Page three."});
  for (auto& p : doc.parts) fields->paged[p->handle()] = true;
  std::vector<AXUIElement> pages;
  for (auto& p : doc.parts) pages.push_back(p->handle());
  // Both elements that take the focus in turn name the same three pages, so the document stays the
  // same one when the focus goes from the first page to the second.
  fields->bodies[pages[0]] = pages;
  fields->bodies[pages[1]] = pages;
  fields->viewports[pages[0]] = fields->viewports[pages[1]] = pf::CGRectMake(0, 60, 1000, 865);
  checker->fieldChanged(focused(doc));
  EXPECT_EQ(checker->documentPages, pages);
  EXPECT_EQ(checker->documentApp, std::optional<std::string>("com.microsoft.Word"));
  auto port = checker->port;
  takeCalls();
  takeSent();

  auto second =
      std::make_shared<FocusedField>(pages[1], doc.appElement(), doc.app->pid(), doc.app->bundleID());
  checker->fieldChanged(second);
  auto calls = takeCalls();
  // Inside one document there is no take, reset or clearWaiting: the store keeps its results for
  // the document and just the text of the field is replaced. Without a reset the port is not
  // renewed either, so answers still on their way can arrive.
  EXPECT_EQ(names(calls),
            (Strings{"checkSummary", "remember", "rememberedTokens", "clearText", "paged", "setText",
                     "pagesOnScreen", "setPages", "badgeGroups", "request", "build"}));
  // keepEdit is false although the document is the same, since this is the text of another page
  // and not an edit of the first.
  EXPECT_EQ(json(pf::Value(*find(calls, "setText"))), R"(["Page two.",{"keepEdit":false,"spans":[[0,9]]}])");
  EXPECT_EQ(checker->documentPages, pages);
  EXPECT_EQ(checker->port, port);
  EXPECT_EQ(checker->walkParts, true);
  // The store's remember names the document's pages by token.
  EXPECT_EQ(json(pf::Value(*find(calls, "remember"))), R"([1,"com.microsoft.Word",[1,2,3],false])");
}

TEST_F(CheckerFieldTest, ADocumentFieldOfTheSameApplicationKeepsThePort) {
  auto doc = makePagedDocument(*desktop, {u"Page one."});
  auto area = doc.parts[0];
  fields->page.insert_or_assign(area->handle(), area->parent()->handle());
  checker->fieldChanged(focused(doc));
  auto port = checker->port;
  // Another Word document: neither of this document nor remembered, but of the same
  // application's documents, so nothing is taken and the port stays.
  auto other = doc.window->makeChild("AXTextArea");
  other->showText({desktop->makeTextStore(u"Elsewhere.")});
  fields->page.insert_or_assign(other->handle(), other->handle());
  fields->bodies[other->handle()] = {other->handle()};
  takeCalls();
  checker->fieldChanged(
      std::make_shared<FocusedField>(other->handle(), doc.appElement(), doc.app->pid(), doc.app->bundleID()));
  auto calls = takeCalls();
  // Two plain fields of one application bring a reset and with it a new port. Between two
  // documents of one application neither happens.
  EXPECT_FALSE(find(calls, "take"));
  EXPECT_FALSE(find(calls, "reset"));
  EXPECT_EQ(checker->port, port);
  // The pages follow the new field: its own bodies replace those of the document left.
  EXPECT_EQ(checker->documentPages, std::vector<AXUIElement>{other->handle()});
}

TEST_F(CheckerFieldTest, AClosedPortIsRenewedAtTheNextChange) {
  auto f = plain(u"Text.");
  enter(f);
  auto port = checker->port;
  port->disconnect();
  // Takes away what closing the port recorded, so that the new connection is all there is to
  // compare below.
  takeSent();
  checker->fieldChanged(focused(f));
  EXPECT_NE(checker->port, port);
  // clearWaiting belongs to the renewal, as no answer can come any more over the closed port.
  // Field and text are unchanged, so there is no request and the new port is connected without a
  // check being posted.
  EXPECT_EQ(names(takeCalls()), (Strings{"clearWaiting", "paged", "build"}));
  EXPECT_EQ(takeSent(), Strings{R"(connect ["port-2","vrel",{"url":"native://com.example.notes"}])"});
}

TEST_F(CheckerFieldTest, TheCheckMessageReadsTheRequestLeniently) {
  // Each case holds the store's answer, the message posted and the end of the log line. A value of
  // the wrong kind counts as nothing: text gives an empty list or 0, and so does an array in place
  // of the object. Fractions are cut and not rounded, so 2.7 gives 2 and 4.9 gives 4. What is
  // inside items is passed on as it is.
  struct Case {
    const char* request;
    const char* message;
    const char* line;
  } cases[] = {
      {"undefined", R"({"fieldId":"native-field","items":[],"type":"check","urgent":0})",
       "0 sentences, 0 to check"},
      {"{items: 'x', urgent: 'soon', sentences: 'many'}",
       R"({"fieldId":"native-field","items":[],"type":"check","urgent":0})", "0 sentences, 0 to check"},
      {"{items: [1], urgent: 2.7, sentences: 4.9, toCheck: 1}",
       R"({"fieldId":"native-field","items":[1],"type":"check","urgent":2})", "4 sentences, 1 to check"},
      {"[1, 2]", R"({"fieldId":"native-field","items":[],"type":"check","urgent":0})",
       "0 sentences, 0 to check"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new text in a new application makes each turn a newly entered field; with an unchanged one
    // there would be no request to look at after the first.
    const std::string k = std::to_string(n++);
    auto f = plain(u"Text " + pf::toUTF16(k) + u".", "com.example.app" + k);
    answer("request", c.request);
    checker->fieldChanged(focused(f));
    auto checks = takeChecks();
    ASSERT_EQ(checks.size(), 1u) << c.request;
    EXPECT_EQ(json(checks[0]), c.message) << c.request;
    auto logged = takeLines();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "[every-app] text changed in " + f.app->bundleID() + ": " + c.line) << c.request;
  }
}

TEST_F(CheckerFieldTest, WithoutAPortTheRequestIsStillMadeAndLogged) {
  // A null runtime is accepted: the checker is made and works as usual, but it has nothing to
  // connect a port to.
  auto lonely = EveryAppChecker::make(
      nullptr, [this](const std::string& line) { lines.push_back(line); }, fields);
  ASSERT_TRUE(lonely);
  auto f = plain(u"Alone.");
  lonely->fieldChanged(focused(f));
  EXPECT_FALSE(lonely->port);
  EXPECT_EQ(lines, Strings{"[every-app] text changed in com.example.notes: 0 sentences, 0 to check"});
  lonely->track("anything", {});  // no runtime: nothing to send to
}

TEST_F(CheckerFieldTest, AnswersOnThePortRebuildWhenTheStoreSaysSo) {
  auto f = plain(u"Their going home.");
  enter(f);
  // The store decides by what received returns whether an answer calls for a rebuild; here that is
  // so for results and not for status.
  answer("received", "(m) => m.type === 'results'");
  // Two of the four entries are taken over. A number as id or a text as start rules an entry out
  // without harming its neighbours, while a missing text is read as empty, as original is for s3.
  answer("build", R"({field: [{id: 's1', start: 0, length: 5, original: 'Their', replacement: 'They\'re',
                              before: '', after: ' going'},
                             {id: 7, start: 0, length: 1}, {id: 's2', start: '0', length: 1},
                             {id: 's3', start: 6, length: 5}]})");
  checker->port->onMessage(pf::Object{{"type", "status"}});
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(names(takeCalls()), Strings{"received"});

  checker->port->onMessage(pf::Object{{"type", "results"}, {"results", pf::Array{}}});
  auto calls = takeCalls();
  EXPECT_EQ(json(pf::Value(*find(calls, "received"))), R"([{"results":[],"type":"results"}])");
  // The lists are rebuilt a moment later, once for every answer till then.
  checker->port->onMessage(pf::Object{{"type", "results"}, {"results", pf::Array{}}});
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(names(takeCalls()), Strings{"received"});
  clock->advance(EveryAppChecker::ANSWERS_REBUILT_EVERY);
  EXPECT_EQ(updates, 1);
  // Names beginning with "get" are property reads. The two flags are read after build because a
  // changed status is also a reason to tell the overlays.
  EXPECT_EQ(names(takeCalls()), (Strings{"build", "get checking", "get unavailable"}));
  ASSERT_EQ(checker->suggestions.size(), 2u);
  EXPECT_EQ(checker->suggestions[0].id, "s1");
  EXPECT_EQ(checker->suggestions[0].replacement, u"They're");
  EXPECT_EQ(checker->suggestions[0].after, u" going");
  EXPECT_EQ(checker->suggestions[1].id, "s3");
  EXPECT_EQ(checker->suggestions[1].range, (CFRange{6, 5}));
  EXPECT_TRUE(checker->suggestions[1].original.empty());
}

// Answers come many a second from a long document: the lists are rebuilt at most every
// ANSWERS_REBUILT_EVERY, the overlays are told only when the field's suggestions or its status
// changed, and a rebuild of the field's own, when its text changed, leaves none pending.
TEST_F(CheckerFieldTest, AnswersInABurstRebuildAtMostEveryFewHundredthsOfASecond) {
  auto f = plain(u"Their going home.");
  enter(f);
  answer("received", "(m) => m.type === 'results'");
  // Each build finds one more suggestion.
  answer("build", R"((() => { let n = 0; return () => {
                        n++;
                        const field = [];
                        for (let i = 0; i < n; i++)
                          field.push({id: 's' + i, start: 0, length: 5, original: 'Their', replacement: 'They\'re'});
                        return {field};
                      }; })())");
  const pf::Object results{{"type", "results"}, {"results", pf::Array{}}};
  const double every = EveryAppChecker::ANSWERS_REBUILT_EVERY;
  // Lets the interval since the rebuild on entering run out, so that the next answer counts as the
  // first after a quiet spell.
  clock->advance(1);
  // In this part updates can stand for rebuilds: the list grows with each build, so each rebuild
  // finds a change to tell. With a constant answer the count would stay where it is.
  updates = 0;

  checker->port->onMessage(results);
  clock->runPending();
  EXPECT_EQ(updates, 1);  // the first after a quiet spell: at once
  checker->port->onMessage(results);
  checker->port->onMessage(results);
  // 0.8 of the interval is too early for the pending rebuild; the 0.4 added below makes 1.2 and it
  // has run.
  clock->advance(every * 0.8);
  EXPECT_EQ(updates, 1);
  clock->advance(every * 0.4);
  EXPECT_EQ(updates, 2);  // both in one rebuild
  // A whole second more brings nothing, so the two answers had left one rebuild pending and not
  // two.
  clock->advance(1);
  EXPECT_EQ(updates, 2);

  // The field's own rebuild goes first and leaves nothing pending.
  checker->port->onMessage(results);
  checker->port->onMessage(results);
  clock->advance(every * 1.2);
  EXPECT_EQ(updates, 3);
  checker->port->onMessage(results);
  checker->fieldChanged(focused(f));
  EXPECT_EQ(updates, 4);
  // Were the rebuild asked for by the last answer still pending, it would run in this second, find
  // a longer list and raise the count to 5.
  clock->advance(1);
  EXPECT_EQ(updates, 4);

  // Answers that change nothing shown tell the overlays nothing; a changed status does.
  answer("build",
         R"({field: [{id: 's1', start: 0, length: 5, original: 'Their', replacement: 'They\'re'}]})");
  answer("checking", "true");
  // The first round brings a shorter list and a changed status in a single update, from 4 to 5.
  // The other two build the same list under the same status and tell nothing.
  for (int i = 0; i < 3; ++i) {
    checker->port->onMessage(results);
    clock->advance(1);
  }
  EXPECT_EQ(updates, 5);
  ASSERT_EQ(checker->suggestions.size(), 1u);
  // The list stays as it was here, so the change of status alone accounts for the sixth update.
  answer("checking", "false");
  checker->port->onMessage(results);
  clock->advance(1);
  EXPECT_EQ(updates, 6);
  // Id, range and original are the same as before. The comparison has to look at the replacement
  // too, or the overlays would go on showing the old one.
  answer("build",
         R"({field: [{id: 's1', start: 0, length: 5, original: 'Their', replacement: 'They are'}]})");
  checker->port->onMessage(results);
  clock->advance(1);
  EXPECT_EQ(updates, 7);
  EXPECT_EQ(checker->suggestions[0].replacement, u"They are");

  // Gone before its rebuild: nothing runs.
  checker->port->onMessage(results);
  checker.reset();
  clock->advance(1);
  EXPECT_EQ(updates, 7);
}

// The application's own sentence store behind the checker, answered as the background does.
class LiveCheckerFieldTest : public CheckerTest {
 protected:
  LiveCheckerFieldTest() : CheckerTest(CheckerBundle::realStore()) {}

  // A document of 1,500 lines, each with one mistake, lines 1,200 to 1,230 on screen.
  SimField longDocument() {
    std::u16string text;
    std::int64_t from = 0, to = 0;
    for (int i = 1; i <= 1500; ++i) {
      if (i == 1200) from = static_cast<std::int64_t>(text.size());
      text += u"Line " + pf::toUTF16(std::to_string(i)) + u" says teh same.\n";
      if (i == 1230) to = static_cast<std::int64_t>(text.size());
    }
    auto f = plain(text);
    // Returning nullopt leaves the other attributes to the field itself; just the visible range is
    // answered here, as a start and a length.
    f.field->setGetHook([from, to](std::string_view name) -> std::optional<platform::sim::Answer> {
      if (name != "AXVisibleCharacterRange") return std::nullopt;
      return platform::sim::Answer::of(platform::ax::Value(CFRange{from, to - from}));
    });
    return f;
  }
  // Answers every item of a check message: "teh" is "the".
  void answerAll(const pf::Value& check) {
    pf::Array results;
    for (const pf::Value& item : *check.find("items")->asArray()) {
      std::u16string sentence = pf::toUTF16(*item.string("text"));
      auto at = static_cast<std::int64_t>(sentence.find(u"teh"));
      results.push_back(
          pf::Object{{"id", *item.string("id")},
                     {"fixes", pf::Array{pf::Object{{"start", at}, {"length", 3}, {"replacement", "the"}}}}});
    }
    checker->port->onMessage(
        pf::Object{{"type", "results"}, {"fieldId", "native-field"}, {"results", results}});
  }
};

// A long document is checked to its end without any edit: each time all that was asked for
// is answered the next sentences are asked for, those on screen first, none twice, and the
// badge says checking until the last answer.
TEST_F(LiveCheckerFieldTest, ALongDocumentIsCheckedToItsEndWithoutAnEdit) {
  auto f = longDocument();
  checker->fieldChanged(focused(f));
  auto checks = takeChecks();
  ASSERT_EQ(checks.size(), 1u);
  const pf::Array* first = checks[0].find("items")->asArray();
  // One message carries 200 sentences here, far fewer than the document has; the rest must wait
  // for answers.
  ASSERT_EQ(first->size(), 200u);
  EXPECT_EQ(*(*first)[0].string("text"), "Line 1200 says teh same.");
  EXPECT_EQ(*(*first)[30].string("text"), "Line 1230 says teh same.");

  std::set<std::string> asked;
  int messages = 0;
  while (!checks.empty()) {
    ASSERT_EQ(checks.size(), 1u);
    // Keeps the test from running without end should requests go on after everything is answered.
    ASSERT_LT(++messages, 20);
    for (const pf::Value& item : *checks[0].find("items")->asArray())
      EXPECT_TRUE(asked.insert(*item.string("text")).second) << "asked twice";
    EXPECT_TRUE(checker->checking());
    answerAll(checks[0]);
    // The next sentences are not asked for within the call that delivers the answers but in a
    // later turn, which runs when the clock moves on.
    clock->advance(EveryAppChecker::ANSWERS_REBUILT_EVERY);
    checks = takeChecks();
    if (!checks.empty()) EXPECT_TRUE(checker->checking()) << "more to check after message " << messages;
  }
  // 1,500 sentences at 200 a message make 7.5, hence eight messages.
  EXPECT_EQ(messages, 8);
  EXPECT_EQ(asked.size(), 1500u);
  EXPECT_FALSE(checker->checking());
  EXPECT_EQ(checker->suggestions.size(), 1500u);
  auto logged = takeLines();
  // The first message comes from the field change, which logs a line of its own, so this line
  // appears for the seven that follow.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.rfind("[every-app] checking on in com.example.notes: ", 0) == 0;
                          }),
            7);
}

// Nothing more is asked for a field that went away, nor for the old text of one that changed
// (its change makes a request of its own).
TEST_F(LiveCheckerFieldTest, AskingForMoreStopsWhenTheFieldGoesOrChanges) {
  auto f = longDocument();
  checker->fieldChanged(focused(f));
  auto checks = takeChecks();
  ASSERT_EQ(checks.size(), 1u);
  checker->fieldChanged(nullptr);
  // The port stays after the field is left, so late answers still arrive; they must not start a
  // new request.
  answerAll(checks[0]);
  clock->advance(1);
  EXPECT_TRUE(takeChecks().empty());
  EXPECT_FALSE(checker->checking());

  checker->fieldChanged(focused(f));
  checks = takeChecks();
  ASSERT_EQ(checks.size(), 1u);
  // The clock is not moved after these answers, so the request for more sentences is still to come
  // when the text changes.
  answerAll(checks[0]);
  // The change comes before the turn that asks for more: its own request is the only one.
  f.store->setText(u"New. " + checker->text);
  checker->fieldChanged(focused(f));
  clock->advance(1);
  checks = takeChecks();
  ASSERT_EQ(checks.size(), 1u);
  // The new sentence leads the request, ahead of the lines that the visible range still names far
  // below.
  EXPECT_EQ(*(*checks[0].find("items")->asArray())[0].string("text"), "New.");
}

TEST_F(CheckerFieldTest, AMessageAfterTheCheckerIsGoneIsDropped) {
  auto f = plain(u"Text.");
  enter(f);
  // This pointer keeps the port alive beyond the checker, so its handler can still be called and
  // must cope with the checker being gone.
  auto port = checker->port;
  checker.reset();
  port->onMessage(pf::Object{{"type", "results"}});
  EXPECT_TRUE(port->open);  // the checker never closes it itself
}

TEST_F(CheckerFieldTest, PagesGetTheirSuggestionsByIndex) {
  auto f = plain(u"Text.");
  enter(f);
  checker->otherPages.resize(3);
  answer("build", R"({field: [], pages: [[{id: 'p0', start: 0, length: 1}], 'nonsense']})");
  // Page 0 takes the list at index 0, the text at index 1 counts as no list, and nothing stands at
  // index 2. The old suggestion put in here must go all the same, or a page without an entry would
  // keep showing outdated ones.
  checker->otherPages[2].suggestions.push_back(Suggestion{"old", {0, 1}, u"", u"", u"", u""});
  checker->fieldChanged(focused(f));
  ASSERT_EQ(checker->otherPages[0].suggestions.size(), 1u);
  EXPECT_EQ(checker->otherPages[0].suggestions[0].id, "p0");
  EXPECT_TRUE(checker->otherPages[1].suggestions.empty());
  EXPECT_TRUE(checker->otherPages[2].suggestions.empty());
}

TEST_F(CheckerFieldTest, ChatApplicationsHideThePickerTokenAtACaret) {
  // The token is a start and an end: [6, 11] runs from the @ at 6 up to the caret at 11, leaving
  // the last letter out. One or three numbers are no range and hide nothing. In the last case five
  // characters are selected, so there is no caret and the store is not asked, however fitting its
  // answer.
  struct Case {
    const char* answer;
    platform::foundation::CFRange selection;
    const char* hidden;
    bool asked;
  } cases[] = {
      {"[6, 11]", {11, 0}, R"([[6,11]])", true},
      {"[6]", {11, 0}, "[]", true},
      {"[1, 2, 3]", {11, 0}, "[]", true},
      {"[6, 11]", {6, 5}, "[]", false},
  };
  for (const auto& c : cases) {
    auto f = makeChatComposer(*desktop, u"Hello @peter", {});
    f.store->setSelection(c.selection);
    answer("pickerToken", c.answer);
    checker->fieldChanged(focused(f));
    auto calls = takeCalls();
    EXPECT_EQ(find(calls, "pickerToken").has_value(), c.asked) << c.answer;
    if (c.asked) EXPECT_EQ(json(pf::Value(*find(calls, "pickerToken"))), R"(["Hello @peter",11])");
    EXPECT_EQ(json(pf::Value(*find(calls, "build"))), std::string(R"([{"hidden":)") + c.hidden + "}]")
        << c.answer;
    EXPECT_EQ(json(pf::Value(*find(calls, "request"))), R"([null,{"chat":true}])");
  }
}

TEST_F(CheckerFieldTest, CodeOfTheFieldIsHiddenAndSentAsCode) {
  // The runs are given as start and length: the code "ls -la" starts at 4 and is 6 long, so it is
  // sent and hidden as the offsets 4 to 10.
  auto f = makeChatComposer(*desktop, u"Run ls -la now", {{{0, 4}}, {{4, 6}, std::nullopt, true}, {{10, 4}}});
  // With characters selected there is no caret and so no picker token, which leaves the code as
  // the one hidden range.
  f.store->setSelection({2, 3});
  checker->fieldChanged(focused(f));
  auto calls = takeCalls();
  EXPECT_EQ(json(pf::Value(*find(calls, "request"))), R"([null,{"chat":true,"code":[[4,10]]}])");
  EXPECT_EQ(json(pf::Value(*find(calls, "build"))), R"([{"hidden":[[4,10]]}])");
}

TEST_F(CheckerFieldTest, RelaysAndTheStoresFlags) {
  answer("cardProps", "(id) => ({id, kind: 'spelling'})");
  answer("groupProps", "(ids) => ({count: ids.length})");
  answer("checking", "true");
  // A number in place of a boolean: 0 is read as false.
  answer("unavailable", "0");
  EXPECT_EQ(json(pf::Value(checker->cardProps("s1"))), R"({"id":"s1","kind":"spelling"})");
  EXPECT_EQ(json(pf::Value(checker->groupProps({"a", "b"}))), R"({"count":2})");
  EXPECT_TRUE(checker->checking());
  EXPECT_FALSE(checker->unavailable());
  // An answer that is no object gives empty properties instead of an error.
  answer("cardProps", "'text'");
  EXPECT_TRUE(checker->cardProps("s1").empty());

  // Without ids the store is not called: outcome stands once in the names below, for the second
  // call.
  checker->outcome({}, "dismissed");
  checker->outcome({"a", "b"}, "fixed_pill");
  auto calls = takeCalls();
  EXPECT_EQ(names(calls),
            (Strings{"cardProps", "groupProps", "get checking", "get unavailable", "cardProps", "outcome"}));
  EXPECT_EQ(json(pf::Value(*find(calls, "outcome"))), R"([["a","b"],"fixed_pill"])");

  checker->track("suggestion_shown", pf::Object{{"kind", "card"}});
  EXPECT_EQ(
      takeSent(),
      Strings{
          R"(message ["msg-1",{"event":"suggestion_shown","props":{"kind":"card"},"type":"vrel-telemetry"},{}])"});
}

TEST_F(CheckerFieldTest, AThrowingStoreYieldsNothingButStillPosts) {
  auto f = plain(u"Text.");
  // Sets the answers directly in the store's script context, each throwing an error that carries
  // its own name, so that the log shows which call failed.
  checker->store->context().evaluateScript(
      "for (const name of ['request', 'build', 'take']) answers[name] = () => { throw new Error('no ' + "
      "name); };");
  checker->fieldChanged(focused(f));
  // A call that throws counts as one without an answer: the message has the same empty items and
  // urgent 0 as for undefined, and it is posted although take failed before it.
  EXPECT_EQ(json(takeChecks().at(0)), R"({"fieldId":"native-field","items":[],"type":"check","urgent":0})");
  EXPECT_TRUE(checker->suggestions.empty());
  auto logged = takeLines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[every-app] sentence store: Error: no build"),
            logged.end());
}

TEST_F(CheckerFieldTest, WithoutItsScriptThereIsNoChecker) {
  // The global exists but is a number, so the script runs without an error and still gives no
  // store. make then returns nothing and reports the reason through its last argument.
  CheckerBundle broken("globalThis.QIVSentenceStore = 3;");
  SentenceStore::LoadFailure failure{};
  EXPECT_FALSE(EveryAppChecker::make(runtime, nullptr, &failure));
  EXPECT_EQ(failure, SentenceStore::LoadFailure::didntLoad);
}

}  // namespace
}  // namespace tessaly::testing
