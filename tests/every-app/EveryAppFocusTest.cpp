// Focus acceptance: which focused element becomes a field, which is refused and why, and the
// searches for the real text element inside, under or above a container.
#include <gtest/gtest.h>

#include <functional>

#include "every-app/EngineHarness.h"
#include "platform/ax/Accessibility.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace ax = platform::ax;
using platform::sim::Answer;

// Puts single elements into a simulated application and checks what the engine makes of them when
// they have the focus. make() builds the application and its window, text() adds an element with
// text, and vet() focuses one, follows the application and returns the field the engine ends up
// with. A refusal shows as an empty result plus a probe line with the reason. app and window are
// replaced by each make(), so tests with several cases stop the engine between them. The later
// tests derive from this struct and call the single checks and searches directly.
struct Acceptance : EngineHarness {
  std::shared_ptr<sim::Application> app;
  std::shared_ptr<Element> window;

  // Replaces app and window, so elements made before belong to the earlier application. The
  // activation is delivered here, before anything is focused.
  void make(const std::string& id) {
    app = desktop->addApplication(id);
    window = app->addWindow(CGRectMake(0, 0, 1000, 800));
    desktop->activate(app);
    clock->runPending();
  }
  // Adds a child that shows the given text in its own store. It gets no frame and no focus, so a
  // test that searches by position or by focus has to add them.
  std::shared_ptr<Element> text(const std::shared_ptr<Element>& parent, const std::string& role,
                                std::u16string value = u"some text") {
    auto e = parent->makeChild(role);
    e->showText({desktop->makeTextStore(std::move(value))});
    return e;
  }
  // Focuses the element and follows the application; the field that results, if any.
  std::shared_ptr<FocusedField> vet(const std::shared_ptr<Element>& focused) {
    app->setFocused(focused);
    // The focus change is delivered before the follow, so the follow starts from the new focus.
    clock->runPending();
    follow(app);
    return engine->field;
  }
};

// The subrole can decide against the role: a text area with the secure subrole is a password field
// too. Two refusals depend on the application as well, the scroll area in Word and the one-line
// field in Slack. Every element here has text and a usable frame, so neither can be the reason for
// the refusal.
TEST_F(Acceptance, RefusalsAndTheirLines) {
  struct Case {
    std::string id;
    std::string role;
    std::string subrole;
    std::string line;
  } cases[] = {
      {"com.example.notes", "AXTextField", "AXSecureTextField", "com.example.notes password field: skipped"},
      {"com.example.notes", "AXTextArea", "AXSecureTextField", "com.example.notes password field: skipped"},
      {"com.microsoft.Word", "AXScrollArea", "", "com.microsoft.Word document scroll area: skipped"},
      {"com.tinyspeck.slackmacgap", "AXTextField", "",
       "com.tinyspeck.slackmacgap one-line field in Slack: skipped"},
      {"com.example.notes", "AXSearchField", "", "com.example.notes search field: skipped"},
      {"com.example.notes", "AXTextField", "AXSearchField", "com.example.notes search field: skipped"},
      {"com.example.notes", "AXComboBox", "", "com.example.notes combo box: skipped"},
  };
  for (auto& c : cases) {
    make(c.id);
    auto e = text(window, c.role);
    e->setFrame(CGRectMake(10, 10, 400, 300));
    // An empty entry leaves the subrole unset, which is not the same as an element with an empty
    // subrole.
    if (!c.subrole.empty()) e->setSubrole(c.subrole);
    lines.clear();
    // The first two cases expect the same line, and an unchanged probe line is not written twice.
    engine->lastProbeLine.clear();
    EXPECT_FALSE(vet(e)) << c.line;
    EXPECT_EQ(lastProbe(), c.line);
    // A refused element is still remembered as the last focus, so the poll sees no change and
    // doesn't examine it again every second.
    EXPECT_TRUE(*engine->lastFocused == e->handle());
    engine->stop();
  }
}

// The ids are two of those refused above, now with a text area: the refusal goes by application
// and role together, not by application alone.
TEST_F(Acceptance, TextElementsOfTheSameApplicationsAreAccepted) {
  for (std::string id : {"com.microsoft.Word", "com.tinyspeck.slackmacgap"}) {
    make(id);
    auto e = text(window, "AXTextArea");
    auto field = vet(e);
    ASSERT_TRUE(field) << id;
    EXPECT_TRUE(field->element == e->handle());
    EXPECT_EQ(field->bundleID, id);
    EXPECT_EQ(field->pid, app->pid());
    EXPECT_TRUE(field->app == app->root()->handle());
    engine->stop();
  }
}

TEST_F(Acceptance, TextInsideAFocusedContainer) {
  make("com.example.notes");
  auto group = window->makeChild("AXGroup");
  auto inner = text(group->makeChild("AXGroup"), "AXTextArea");
  // The application reports the group as its focus while the inner element says that it is
  // focused. The search relies on this flag.
  inner->set("AXFocused", Value(true));
  auto field = vet(group);
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->element == inner->handle());
  // Were the substitute remembered instead, every poll would read the group, see a difference and
  // refresh again.
  EXPECT_TRUE(*engine->lastFocused == group->handle());  // the focus read, not the substitute
  // The part after the slash is the subrole, and a dash stands for none.
  EXPECT_TRUE(hasProbe("com.example.notes text area inside the focused AXGroup/-"));
}

TEST_F(Acceptance, TextUnderAFocusedScrollArea) {
  make("com.example.reader");
  auto scroll = window->makeChild("AXScrollArea");
  scroll->setFrame(CGRectMake(0, 0, 800, 600));
  // A read-only text with a selection: the container search passes it over, the point finds it.
  auto content = scroll->makeChild("AXGroup")->makeChild("AXTextArea");
  content->showText({desktop->makeTextStore(u"an article"), std::nullopt, false, true, false});
  // Fills the whole scroll area, so the points tried in it land on the text.
  content->setFrame(CGRectMake(0, 0, 800, 600));
  auto field = vet(scroll);
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->element == content->handle());
  EXPECT_TRUE(hasProbe("com.example.reader text area under the focused scroll area"));
}

TEST_F(Acceptance, ElectronApplicationsOnlyTakeTheEditableWebRoot) {
  make("com.example.chat");
  // The framework folder makes this an Electron application, which changes the searches used. It
  // has to be set before vet() follows.
  platform::sim::setBundleURL(
      *app, makeBundle(scratch.path() / "Chat.app", "3.1", {"Electron Framework.framework"}));
  auto web = window->makeChild("AXWebArea");
  auto store = desktop->makeTextStore(u"draft message");
  auto markers = desktop->makeMarkerText(store);
  auto editor = web->makeChild("AXGroup");
  editor->answerMarkers(markers);
  auto paragraph = editor->makeChild("AXGroup");
  paragraph->answerMarkers(markers);
  // The focus lands on a paragraph, but the text being written belongs to the whole editor. This
  // attribute leads from the one to the other.
  paragraph->set("AXHighestEditableAncestor", Value(editor->handle()));
  // A focused text area inside would be found by the container search; Electron skips it.
  auto decoy = text(paragraph, "AXTextArea");
  decoy->set("AXFocused", Value(true));
  auto field = vet(paragraph);
  ASSERT_TRUE(field);
  EXPECT_TRUE(engine->electronApp);
  // The editor is taken, neither the focused paragraph nor the decoy. Taking the decoy would mean
  // that the container search had run after all.
  EXPECT_TRUE(field->element == editor->handle());

  // Not web content at all: nothing, and the line leaves out the tree searches.
  auto button = window->makeChild("AXButton");
  // The engine still follows the application, so changing the focus and running the queue is
  // enough here. A new follow is not needed.
  lines.clear();
  app->setFocused(button);
  clock->runPending();
  EXPECT_FALSE(engine->field);
  // rfind with start position 0 matches only at the beginning, so this checks a prefix and leaves
  // the attribute list open. The two blanks after "children 0" surround the place where the child
  // roles would be listed.
  EXPECT_EQ(
      lastProbe().rfind("com.example.chat focus is no text field | role AXButton/- | value settable false | "
                        "children 0  | under its middle - | attributes ",
                        0),
      0u)
      << lastProbe();
}

// A password field found by any of the searches that stand in for the focused element is
// refused like a focused one, and its text is never asked for.
TEST_F(Acceptance, PasswordFieldsBehindEverySearchAreRefusedUnread) {
  // In each case the focused element is harmless in itself and a search leads from it to the
  // secret. The check for password fields therefore has to be made on the element found, not only
  // on the one focused.
  struct Case {
    const char* name;
    // Builds the window's content; gives the element to focus and the password field.
    std::function<std::pair<std::shared_ptr<Element>, std::shared_ptr<Element>>(Acceptance&)> build;
  } cases[] = {
      {"focused text inside a container",
       [](Acceptance& t) {
         auto group = t.window->makeChild("AXGroup");
         auto secret = t.text(group->makeChild("AXGroup"), "AXTextField", u"hunter2");
         secret->setSubrole("AXSecureTextField");
         // Makes the search inside the container pick this element.
         secret->set("AXFocused", Value(true));
         return std::pair{group, secret};
       }},
      {"text under a focused scroll area",
       [](Acceptance& t) {
         auto scroll = t.window->makeChild("AXScrollArea");
         scroll->setFrame(CGRectMake(0, 0, 800, 600));
         auto secret = scroll->makeChild("AXGroup")->makeChild("AXTextField");
         secret->showText({t.desktop->makeTextStore(u"hunter2"), std::nullopt, false, true, false});
         secret->setSubrole("AXSecureTextField");
         // Covers the scroll area, so a search by position hits the password field.
         secret->setFrame(CGRectMake(0, 0, 800, 600));
         return std::pair{scroll, secret};
       }},
      {"the editable web root",
       [](Acceptance& t) {
         auto web = t.window->makeChild("AXWebArea");
         auto markers = t.desktop->makeMarkerText(t.desktop->makeTextStore(u"hunter2"));
         auto secret = web->makeChild("AXTextField");
         secret->setSubrole("AXSecureTextField");
         secret->answerMarkers(markers);
         auto inner = secret->makeChild("AXGroup");
         inner->answerMarkers(markers);
         // The web search climbs from the inner group to the password field by this attribute.
         inner->set("AXHighestEditableAncestor", Value(secret->handle()));
         return std::pair{inner, secret};
       }},
  };
  for (auto& c : cases) {
    make("com.example.login");
    auto [focus, secret] = c.build(*this);
    // Shared with the hook, which the element keeps and which may outlive this round of the loop.
    auto asked = std::make_shared<std::vector<std::string>>();
    // (The searches ask whether the value is settable, which this desktop answers through its
    // attribute reads, so only the text reads of the markers are watched here.)
    secret->setParamHook([asked](std::string_view name, const Value&) -> std::optional<Answer> {
      if (name.find("String") != std::string_view::npos) asked->emplace_back(name);
      return std::nullopt;
    });
    lines.clear();
    engine->lastProbeLine.clear();
    EXPECT_FALSE(vet(focus)) << c.name;
    EXPECT_EQ(lastProbe(), "com.example.login password field: skipped") << c.name;
    // The message is built only when the check fails, and then there is at least one entry, so
    // front() is not reached on an empty list.
    EXPECT_TRUE(asked->empty()) << c.name << ": " << asked->front();
    // The refusal must not leak the text into any line, not just the last one.
    for (auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << c.name << ": " << line;
    engine->stop();
  }
}

// Whoever makes a field of a password field gets one that reads and writes nothing.
TEST_F(Acceptance, AFieldOfAPasswordFieldRefusesEverything) {
  make("com.example.login");
  // Runs once for a plain field and once for one that also answers text markers, as the two are
  // read in different ways.
  for (bool webField : {false, true}) {
    auto secret = window->makeChild("AXTextField");
    auto store = desktop->makeTextStore(u"hunter2");
    secret->showText({store});
    if (webField) secret->answerMarkers(desktop->makeMarkerText(store));
    secret->setSubrole("AXSecureTextField");
    auto asked = std::make_shared<int>(0);
    // Counts direct reads of the text, and the hook below counts those made with a parameter. Both
    // go on to the normal answer.
    secret->setGetHook([asked](std::string_view name) -> std::optional<Answer> {
      if (name == "AXValue" || name == "AXSelectedText") ++*asked;
      return std::nullopt;
    });
    secret->setParamHook([asked](std::string_view name, const Value&) -> std::optional<Answer> {
      if (name.find("String") != std::string_view::npos) ++*asked;
      return std::nullopt;
    });
    FocusedField field(secret->handle(), app->root()->handle(), app->pid(), app->bundleID());
    // Stays unset in the second round as well, although the element answers markers there.
    EXPECT_FALSE(field.markers);
    EXPECT_FALSE(field.text());
    EXPECT_FALSE(field.selection());
    EXPECT_FALSE(field.selectedText());
    EXPECT_FALSE(field.string(CFRange{0, 3}));
    // The expected text matches what the store holds, all 7 characters of it, so a mismatch can't
    // be the cause of the failure. The next call gives no expected text and fails too.
    EXPECT_EQ(field.replace({0, 7}, u"hunter2", u"hunter3"), WriteResult::failed);
    EXPECT_EQ(field.replace({0, 0}, std::nullopt, u"x"), WriteResult::failed);
    EXPECT_FALSE(field.select({0, 1}));
    EXPECT_FALSE(field.paste(u"x", std::nullopt));
    EXPECT_EQ(store->text(), u"hunter2");
    // Looking at the store is not enough: a read that is thrown away afterwards would still have
    // fetched the password.
    EXPECT_EQ(*asked, 0) << webField;
  }
}

// The line describes the focused element for whoever has to find out why nothing was accepted. The
// pane spans 100 to 300 across and 100 to 200 down, so its middle is (200, 150). The label covers
// 150 to 250 and 120 to 180 and is hit there. The path then runs from the label up to the focus.
TEST_F(Acceptance, NoTextFieldLine) {
  make("com.example.tool");
  auto pane = window->makeChild("AXGroup");
  pane->setFrame(CGRectMake(100, 100, 200, 100));
  auto label = pane->makeChild("AXStaticText");
  label->setFrame(CGRectMake(150, 120, 100, 60));
  // Has no frame, so it appears among the children but can't be hit at the middle.
  pane->makeChild("AXButton");
  auto field = vet(pane);
  EXPECT_FALSE(field);
  EXPECT_EQ(lastProbe(),
            "com.example.tool focus is no text field | role AXGroup/- | value settable false | children 2 "
            "[AXStaticText,AXButton] | under its middle AXStaticText<(focus) | attributes "
            "AXRole,AXChildren,AXParent,AXPosition,AXSize,AXFocused,AXWindow | parameterized ");
}

TEST_F(Acceptance, SameElementTwiceGivesTwoFields) {
  make("com.example.notes");
  auto e = text(window, "AXTextArea");
  auto first = vet(e);
  // A refresh asked for directly doesn't compare with the last focus. It accepts the element
  // afresh, giving notices 2 and 3 for a second field object.
  engine->refreshFocus();
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_TRUE(notices[0].field == first);
  EXPECT_TRUE(notices[2].field && notices[2].field != first);
  EXPECT_TRUE(notices[2].field->element == first->element);
}

TEST_F(Acceptance, RefusalAfterAFieldNoticesNoneOnce) {
  make("com.example.notes");
  auto e = text(window, "AXTextArea");
  auto secure = text(window, "AXTextField");
  secure->setSubrole("AXSecureTextField");
  auto button = window->makeChild("AXButton");
  // Gives the first two notices, the field and its rating.
  vet(e);
  app->setFocused(secure);
  clock->runPending();
  app->setFocused(button);
  clock->runPending();
  // The password field takes the third notice. The button is refused too, but by then there is no
  // field left to lose.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_FALSE(notices[2].field);
}

// Without a followed application the refresh returns with no notice and no remembered focus.
TEST_F(Acceptance, NothingFollowedNothingRefreshed) {
  engine->refreshFocus();
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(engine->lastFocused);
}

// The tests one by one.
struct Tests : Acceptance {
  // Makes one application for the whole test. The checks below work on plain elements of its
  // window, so nothing has to be followed or focused.
  void SetUp() override {
    Acceptance::SetUp();
    make("com.example.app");
  }
  // A one-line field `depth` levels below the window, inside the given chain of roles.
  std::shared_ptr<Element> fieldUnder(const std::vector<std::string>& roles, double width = 200) {
    auto parent = window;
    for (auto& r : roles) parent = parent->makeChild(r);
    auto e = parent->makeChild("AXTextField");
    e->setFrame(CGRectMake(10, 10, width, 22));
    return e;
  }
};

// The order of the checks shows in the results. A narrow field in a toolbar is refused for its
// width, and 120.6 is written as 120. A field without a frame, or with no width, is not counted as
// narrow and goes on to the other checks.
TEST_F(Tests, UnwantedFields) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Element>(Tests&)> make;
    std::optional<std::string> reason;
  } cases[] = {
      {"toolbar, narrow", [](Tests& t) { return t.fieldUnder({"AXToolbar"}, 120.6); },
       "one-line field 120 pt wide"},
      {"toolbar", [](Tests& t) { return t.fieldUnder({"AXToolbar"}); }, "one-line field in a toolbar"},
      {"no frame",
       [](Tests& t) {
         auto e = t.fieldUnder({"AXToolbar"});
         // Without a frame there is no width to judge, so the toolbar is what decides.
         e->setFrame(std::nullopt);
         return e;
       },
       "one-line field in a toolbar"},
      {"zero wide", [](Tests& t) { return t.fieldUnder({}, 0); }, std::nullopt},
      {"stepper",
       [](Tests& t) {
         auto e = t.fieldUnder({"AXGroup"});
         // A stepper beside the field marks it as a number field. It is looked for among the
         // children of the field's parent.
         e->parent()->makeChild("AXIncrementor");
         return e;
       },
       "one-line field with a stepper"},
      {"stepper among 41",
       [](Tests& t) {
         auto e = t.fieldUnder({"AXGroup"});
         // The field and 39 labels come first, which makes the stepper the 41st child. It is no
         // longer noticed, so a crowded parent doesn't cost a long series of requests.
         for (int i = 0; i < 39; ++i) e->parent()->makeChild("AXStaticText");
         e->parent()->makeChild("AXIncrementor");
         return e;
       },
       std::nullopt},
      {"pop-up button",
       [](Tests& t) {
         return t.fieldUnder({"AXPopUpButton", "AXGroup"});
       },
       "one-line field in a AXPopUpButton"},
      {"menu item four up",
       [](Tests& t) {
         return t.fieldUnder({"AXMenuItem", "AXGroup", "AXGroup", "AXGroup"});
       },
       "one-line field in a AXMenuItem"},
      {"row four up",
       [](Tests& t) {
         // The direct parent counts as one up. Four up still counts for a row, and the next case
         // shows that five up doesn't, so a larger form inside a table is not refused.
         return t.fieldUnder({"AXRow", "AXGroup", "AXGroup", "AXGroup"});
       },
       "one-line field in a list or table row"},
      {"row five up",
       [](Tests& t) {
         return t.fieldUnder({"AXRow", "AXGroup", "AXGroup", "AXGroup", "AXGroup"});
       },
       std::nullopt},
      {"cell", [](Tests& t) { return t.fieldUnder({"AXCell"}); }, "one-line field in a list or table row"},
      {"toolbar five up",
       [](Tests& t) {
         // The same depth at which a row is ignored: toolbars are looked for much further up.
         return t.fieldUnder({"AXToolbar", "AXGroup", "AXGroup", "AXGroup", "AXGroup"});
       },
       "one-line field in a toolbar"},
      {"sheet",
       [](Tests& t) {
         return t.fieldUnder({"AXSheet", "AXGroup"});
       },
       "one-line field in a sheet"},
      {"standard window", [](Tests& t) { return t.fieldUnder({"AXGroup"}); }, std::nullopt},
      {"system dialog",
       [](Tests& t) {
         t.window->setSubrole("AXSystemDialog");
         return t.fieldUnder({"AXGroup"});
       },
       "one-line field in a dialog"},
      {"dialog",
       [](Tests& t) {
         t.window->setSubrole("AXDialog");
         return t.fieldUnder({});
       },
       "one-line field in a dialog"},
  };
  for (auto& c : cases) {
    // The cases share one window and the dialog cases change its subrole, so it is put back before
    // each case.
    window->setSubrole("AXStandardWindow");
    auto e = c.make(*this);
    EXPECT_EQ(EveryAppEngine::unwantedField(e->handle(), "AXTextField", ""), c.reason) << c.name;
  }
  // Only one-line roles are examined beyond the search-field test.
  auto area = fieldUnder({"AXToolbar"}, 50);
  // The window is still a dialog from the last case, and the area is 50 pt wide in a toolbar. None
  // of this counts against a text area, because only the role and subrole given are looked at.
  EXPECT_EQ(EveryAppEngine::unwantedField(area->handle(), "AXTextArea", ""), std::nullopt);
  EXPECT_EQ(EveryAppEngine::unwantedField(area->handle(), "AXTextArea", "AXSearchField"), "search field");
  EXPECT_EQ(EveryAppEngine::unwantedField(area->handle(), "AXComboBox", ""), "combo box");
}

TEST_F(Tests, AncestorWalkEndsAfterForty) {
  // The last entry is the field's parent and the first is the outermost, so with 41 entries
  // deep[0] is 41 steps up.
  std::vector<std::string> deep(41, "AXGroup");
  deep[0] = "AXToolbar";  // the 41st ancestor
  auto e = fieldUnder(deep);
  EXPECT_EQ(EveryAppEngine::unwantedField(e->handle(), "AXTextField", ""), std::nullopt);
  // Taking out one group leaves 40 entries and brings the toolbar just within reach.
  deep.erase(deep.begin() + 1);  // now the 40th
  e = fieldUnder(deep);
  EXPECT_EQ(EveryAppEngine::unwantedField(e->handle(), "AXTextField", ""), "one-line field in a toolbar");
}

// Some roles are enough by themselves. Any other element must either be marked editable, with a
// real boolean and not the number 1, or have a selection together with a value or selected text
// that can be set. One half alone is not enough: a selection without anything settable is text for
// reading, and a settable value without a selection could be a slider.
TEST_F(Tests, TextFields) {
  struct Case {
    const char* name;
    std::string role;
    std::function<void(Element&)> shape;
    bool text;
  } cases[] = {
      {"text area", "AXTextArea", nullptr, true},
      {"search field", "AXSearchField", nullptr, true},
      {"combo box", "AXComboBox", nullptr, true},
      {"editable group", "AXGroup", [](Element& e) { e.set("AXEditable", Value(true)); }, true},
      {"editable as a number", "AXGroup", [](Element& e) { e.set("AXEditable", Value(1)); }, false},
      {"selection and settable value", "AXGroup",
       [](Element& e) {
         e.set("AXSelectedTextRange", Value(CFRange{0, 0}));
         e.set("AXValue", Value(u"x"));
         e.setSettable("AXValue");
       },
       true},
      {"selection and settable selected text", "AXGroup",
       [](Element& e) {
         e.set("AXSelectedTextRange", Value(CFRange{0, 0}));
         e.set("AXSelectedText", Value(u""));
         e.setSettable("AXSelectedText");
       },
       true},
      {"selection, nothing settable", "AXGroup",
       [](Element& e) {
         e.set("AXSelectedTextRange", Value(CFRange{0, 0}));
         e.set("AXValue", Value(u"x"));
       },
       false},
      {"settable value, no selection", "AXGroup",
       [](Element& e) {
         e.set("AXValue", Value(u"x"));
         e.setSettable("AXValue");
       },
       false},
  };
  for (auto& c : cases) {
    auto e = window->makeChild(c.role);
    // The first three cases have no shape, as their role alone decides. Calling an empty
    // std::function would throw.
    if (c.shape) c.shape(*e);
    EXPECT_EQ(EveryAppEngine::isTextField(e->handle(), c.role), c.text) << c.name;
  }
}

TEST_F(Tests, FocusedTextInside) {
  // Five levels down is too deep.
  auto layout = window->makeChild("AXLayoutArea");
  auto deep = layout;
  // Four groups under the layout put a child of the last one at level five.
  for (int i = 0; i < 4; ++i) deep = deep->makeChild("AXGroup");
  auto far = text(deep, "AXTextArea");
  far->set("AXFocused", Value(true));
  EXPECT_FALSE(EveryAppEngine::focusedTextInside(layout->handle()));
  // Four levels down is found.
  auto near = text(deep->parent(), "AXTextArea");
  near->set("AXFocused", Value(true));
  auto found = EveryAppEngine::focusedTextInside(layout->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == near->handle());
}

// The candidate comes first in the tree, so the search can't end there: it keeps the candidate and
// goes on looking for a text that has the focus.
TEST_F(Tests, FocusedTextWinsOverAnEarlierCandidate) {
  auto layout = window->makeChild("AXLayoutArea");
  auto candidate = text(layout, "AXTextArea");
  auto focused = text(layout->makeChild("AXGroup"), "AXTextField");
  focused->set("AXFocused", Value(true));
  auto found = EveryAppEngine::focusedTextInside(layout->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == focused->handle());
  // With no focused text left, the candidate kept on the way is the result.
  focused->set("AXFocused", Value(false));
  found = EveryAppEngine::focusedTextInside(layout->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == candidate->handle());
}

TEST_F(Tests, CandidatesOnlyUnderALayout) {
  auto group = window->makeChild("AXGroup");
  text(group, "AXTextArea");  // editable, but not under a layout: not the one being written in
  EXPECT_FALSE(EveryAppEngine::focusedTextInside(group->handle()));
  auto inner = group->makeChild("AXLayoutArea");
  auto underLayout = text(inner, "AXTextArea");
  // The layout doesn't have to be the element the search starts from. One met further down makes
  // candidates of the texts under it too.
  auto found = EveryAppEngine::focusedTextInside(group->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == underLayout->handle());
  // Read-only text under a layout is no candidate.
  auto layout = window->makeChild("AXLayoutArea");
  auto readOnly = layout->makeChild("AXTextArea");
  readOnly->showText({desktop->makeTextStore(u"fixed"), std::nullopt, false, true, false});
  EXPECT_FALSE(EveryAppEngine::focusedTextInside(layout->handle()));
}

TEST_F(Tests, FocusedTextInsideStopsAfterEightyElements) {
  auto layout = window->makeChild("AXLayoutArea");
  // These use up the 80 elements, so the text behind them isn't reached although it has the focus
  // and is just one level down.
  for (int i = 0; i < 80; ++i) layout->makeChild("AXStaticText");
  auto late = text(layout, "AXTextArea");
  late->set("AXFocused", Value(true));
  EXPECT_FALSE(EveryAppEngine::focusedTextInside(layout->handle()));
}

TEST_F(Tests, FocusedTextInsideStopsAtItsDeadline) {
  auto layout = window->makeChild("AXLayoutArea");
  auto slow = layout->makeChild("AXStaticText");
  auto later = text(layout, "AXTextArea");
  later->set("AXFocused", Value(true));
  platform::sim::Fault late;
  // Slows a single read, the role of the first child. At 0.2 s it is under the 0.5 s time-out, so
  // the read succeeds, but it uses up the time for the whole search and the focused text after it
  // is not examined.
  late.element = slow;
  late.name = "AXRole";
  late.delay = 0.2;  // the other application takes its time
  desktop->addFault(late);
  EXPECT_FALSE(EveryAppEngine::focusedTextInside(layout->handle()));
}

TEST_F(Tests, TextUnder) {
  auto scroll = window->makeChild("AXScrollArea");
  // Only 20 pt high: too flat to be worth a search, so no position request is made even though the
  // text fills it.
  scroll->setFrame(CGRectMake(0, 100, 800, 20));
  auto content = text(scroll, "AXTextArea");
  content->setFrame(CGRectMake(0, 100, 800, 20));
  desktop->resetRequestCounts();
  EXPECT_FALSE(EveryAppEngine::textUnder(scroll->handle(), app->root()->handle()));
  EXPECT_EQ(desktop->requestCount("AXElementAtPosition"), 0);

  // The area now runs from 100 to 500, so its middle is at 300 and the quarter point at 200. The
  // text ends at 250, so the middle misses it and the quarter point hits.
  scroll->setFrame(CGRectMake(0, 100, 800, 400));
  content->setFrame(CGRectMake(0, 100, 800, 150));  // only the point a quarter down hits it
  auto found = EveryAppEngine::textUnder(scroll->handle(), app->root()->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == content->handle());

  // Text found through a layout area under the point.
  auto other = window->makeChild("AXScrollArea");
  other->setFrame(CGRectMake(0, 600, 800, 100));
  auto layout = other->makeChild("AXLayoutArea");
  // The point hits the layout, because the text inside has no frame to be hit. The search then
  // goes on inside the layout and takes the text as its candidate.
  layout->setFrame(CGRectMake(0, 600, 800, 100));
  auto page = text(layout, "AXTextArea");
  found = EveryAppEngine::textUnder(other->handle(), app->root()->handle());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == page->handle());
}

TEST_F(Tests, IsInside) {
  auto a = window->makeChild("AXGroup");
  auto b = a->makeChild("AXGroup");
  auto c = b->makeChild("AXGroup");
  EXPECT_TRUE(EveryAppEngine::isInside(c->handle(), a->handle()));
  EXPECT_TRUE(EveryAppEngine::isInside(c->handle(), window->handle()));
  // An element is not inside itself, so a caller that wants to allow this has to compare the two
  // as well.
  EXPECT_FALSE(EveryAppEngine::isInside(c->handle(), c->handle()));
  EXPECT_FALSE(EveryAppEngine::isInside(a->handle(), c->handle()));
}

TEST_F(Tests, EditableWebRoot) {
  auto web = window->makeChild("AXWebArea");
  auto markers = desktop->makeMarkerText(desktop->makeTextStore(u"page text"));
  web->answerMarkers(markers);
  auto para = web->makeChild("AXGroup");
  para->answerMarkers(markers);
  EXPECT_FALSE(editableWebRoot(para->handle()));  // a page that takes no text
  // A settable value is what tells an editor from a page for reading. The paragraph names no
  // editable ancestor, so the web area is the one taken.
  web->setSettable("AXValue");
  web->set("AXValue", Value(u"page text"));
  auto root = editableWebRoot(para->handle());
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root == web->handle());
  // An editable ancestor named by the element goes before the web area, even when it is the
  // element itself and the web area could be written to.
  para->set("AXEditableAncestor", Value(para->handle()));
  EXPECT_TRUE(*editableWebRoot(para->handle()) == para->handle());
  auto plain = window->makeChild("AXGroup");
  EXPECT_FALSE(editableWebRoot(plain->handle()));  // no web content
}

}  // namespace
}  // namespace tessaly
