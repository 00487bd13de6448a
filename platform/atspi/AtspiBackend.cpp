// Requests answered from the accessibility bus. Each request is a few method calls on the
// application's objects under one deadline (the element's messaging time-out); offsets are
// turned from characters to UTF-16 units and back in Offsets.h, points and boxes from root
// coordinates to Accessibility coordinates with ScreenOrigin.h.
#include "platform/atspi/AtspiBackend.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "platform/atspi/Events.h"
#include "platform/atspi/KeptAnswers.h"
#include "platform/atspi/Objects.h"
#include "platform/atspi/Offsets.h"
#include "platform/atspi/SameTurnAnswers.h"
#include "platform/atspi/ScreenOrigin.h"
#include "platform/atspi/TextQueries.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/Text.h"

namespace platform::atspi {

using namespace ax;
using EA = ax::detail::ElementAccess;
using foundation::CFIndex;

namespace {

// The part of the selected characters [start, end), whose text is `selected`, that a
// replacement really changes: what the two begin and end with alike stays, cut only between
// whole characters.
struct Edit {
  // Both ends count characters of the whole text, with the end exclusive; they are equal when
  // nothing is to be deleted.
  std::int64_t start = 0;
  std::int64_t end = 0;
  // What goes in at start once the deletion is done; empty when the edit only removes.
  std::u16string inserted;
};

// Example: "teh cat" selected at [10, 17) and replaced by "the cat" shares the prefix "t" and the
// suffix " cat". The edit is then start 11, end 13, inserted "he": two characters out, two in, and
// the rest is left untouched.
Edit changedPart(std::u16string_view selected, std::int64_t start, std::int64_t end,
                 const std::u16string& replacement) {
  auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::size_t prefix = 0;
  while (prefix < selected.size() && prefix < replacement.size() && selected[prefix] == replacement[prefix])
    ++prefix;
  // Two different characters can share the first half of their surrogate pair. Keeping that half
  // would split the pair, so the prefix gives it back and the whole character is replaced.
  if (prefix > 0 && isHigh(selected[prefix - 1])) --prefix;
  std::size_t suffix = 0;
  // The suffix may use only what the prefix left over, so the two cannot overlap. Replacing "aa"
  // with "a" gives prefix 1 and suffix 0, which deletes one letter and inserts nothing.
  while (suffix < selected.size() - prefix && suffix < replacement.size() - prefix &&
         selected[selected.size() - 1 - suffix] == replacement[replacement.size() - 1 - suffix])
    ++suffix;
  // The mirror case: a suffix that starts with the second half of a pair gives it back, so that it
  // goes together with the first half that differs.
  if (suffix > 0 && isLow(selected[selected.size() - suffix])) --suffix;
  Edit edit;
  // Prefix and suffix were counted in UTF-16 units but the bus counts characters, so both are
  // converted: a surrogate pair is two units and one character.
  edit.start = start + toCharacters(selected, static_cast<std::int64_t>(prefix));
  edit.end = end - (toCharacters(selected, static_cast<std::int64_t>(selected.size())) -
                    toCharacters(selected, static_cast<std::int64_t>(selected.size() - suffix)));
  edit.inserted = replacement.substr(prefix, replacement.size() - prefix - suffix);
  return edit;
}

// Seconds allowed for a request when neither the element nor setGlobalTimeout gives a positive
// time-out.
constexpr double kDefaultTimeout = 6.0;

std::u16string u16(std::string_view s) { return foundation::toUTF16(s); }

AXResult failure(AXError e) { return AXResult{e, std::nullopt}; }
AXResult of(Value v) { return AXResult{kAXErrorSuccess, std::move(v)}; }

bool windowish(std::uint32_t role) { return isWindowRole(role); }

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it does
// but belongs to another user. Ids of zero and below are refused first, because kill would take
// them for process groups.
bool isLiveProcess(std::int32_t pid) {
  if (pid <= 0 || pid == static_cast<std::int32_t>(getpid())) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Linux Ctrl stands where the Command key stands; the menu-item modifier bits are shift 1,
// option 2, control 4, "no command" 8.
std::pair<std::u16string, std::int64_t> parseKeyBinding(std::string binding) {
  // The part after the last semicolon is the one used. "s;<Alt>s;<Control><Shift>s" leaves
  // "<Control><Shift>s", which gives "S" with modifiers 1. "<Alt>F4" gives "F4" with 2 + 8 = 10,
  // since no Control was named.
  if (auto semi = binding.rfind(';'); semi != std::string::npos) binding = binding.substr(semi + 1);
  std::int64_t mods = 0;
  bool command = false;
  std::string key;
  std::size_t i = 0;
  while (i < binding.size()) {
    if (binding[i] == '<') {
      auto close = binding.find('>', i);
      // An unclosed modifier leaves the key empty, which attribute() then answers as having no
      // value.
      if (close == std::string::npos) break;
      auto mod = binding.substr(i + 1, close - i - 1);
      if (mod == "Control" || mod == "Primary" || mod == "Ctrl") command = true;
      if (mod == "Shift") mods |= 1;
      if (mod == "Alt" || mod == "Mod1") mods |= 2;
      i = close + 1;
    } else {
      key = binding.substr(i);
      break;
    }
  }
  if (!command) mods |= 8;
  std::u16string ch = u16(key);
  // Just a single letter from a to z is raised; named keys such as "F4" or "Return" stay as they
  // came.
  if (ch.size() == 1 && ch[0] >= u'a' && ch[0] <= u'z') ch[0] = static_cast<char16_t>(ch[0] - u'a' + u'A');
  return {ch, mods};
}

// A request about an element builds a Call with the element's time-out, finds the bus object
// through nodeFor and hands over to a private helper. The Call collects errors along the way.
// Helpers such as mapped return plain values with no room for an error, so the Call is checked
// after them, and a failure there outranks the value they gave.
class AtspiBackend final : public detail::Backend {
 public:
  AXResult copyAttribute(const AXUIElement& element, std::string_view name) override {
    Question q{Question::Kind::attribute, element, name};
    return sameAnswer<AXResult>(q, [&] {
      Call c(timeoutFor(element), Asking::attribute);
      if (EA::isSystemWide(element)) return systemWideAttribute(c, name);
      auto n = nodeFor(element, c);
      if (!n) return failure(c.failed() ? c.error() : kAXErrorInvalidUIElement);
      auto r = attribute(c, *n, name);
      // Checked last because several attributes wrap what they read without looking: a title whose
      // property could not be read would otherwise come back as a successful answer.
      if (c.failed()) return failure(c.error());
      return r;
    });
  }

  AXResult copyParameterized(const AXUIElement& element, std::string_view name, const Value& p) override {
    auto ask = [&] {
      Call c(timeoutFor(element), Asking::parameterized);
      if (EA::isSystemWide(element)) return failure(kAXErrorParameterizedAttributeUnsupported);
      auto n = nodeFor(element, c);
      if (!n) return failure(c.failed() ? c.error() : kAXErrorInvalidUIElement);
      auto r = parameterized(c, *n, name, p);
      if (c.failed()) return failure(c.error());
      return r;
    };
    auto q = parameterizedQuestion(element, name, p);
    // Some parameters make no question that can be kept; those are asked of the application each
    // time.
    return q ? sameAnswer<AXResult>(*q, ask) : ask();
  }

  AXError setAttribute(const AXUIElement& element, std::string_view name, const Value& value) override {
    Call c(timeoutFor(element), Asking::attribute);
    if (EA::isSystemWide(element)) return kAXErrorIllegalArgument;
    auto n = nodeFor(element, c);
    if (!n) return c.failed() ? c.error() : kAXErrorInvalidUIElement;
    // What this process changes itself is asked afresh afterwards.
    touched(n->bus);
    forgetAnswers();
    auto e = set(c, *n, name, value);
    // Forgotten a second time because answers kept while set was running may date from before its
    // write.
    forgetAnswers();
    if (c.failed()) return c.error();
    return e;
  }

  AXSettable isSettable(const AXUIElement& element, std::string_view name) override {
    Question q{Question::Kind::settable, element, name};
    return sameAnswer<AXSettable>(q, [&] {
      Call c(timeoutFor(element), Asking::attribute);
      if (EA::isSystemWide(element)) return AXSettable{kAXErrorIllegalArgument, false};
      auto n = nodeFor(element, c);
      if (!n) return AXSettable{c.failed() ? c.error() : kAXErrorInvalidUIElement, false};
      auto s = settable(c, *n, name);
      if (c.failed()) return AXSettable{c.error(), false};
      return s;
    });
  }

  AXError performAction(const AXUIElement& element, std::string_view name) override {
    Call c(timeoutFor(element), Asking::action);
    if (EA::isSystemWide(element)) return kAXErrorIllegalArgument;
    auto n = nodeFor(element, c);
    if (!n) return c.failed() ? c.error() : kAXErrorInvalidUIElement;
    touched(n->bus);
    forgetAnswers();
    // Whatever the press changed is asked afresh afterwards, whichever way it ends.
    struct Afterwards {
      // A destructor, because the method returns from several places below and the answers have to
      // go on each of those ways, a failed DoAction included.
      ~Afterwards() { forgetAnswers(); }
    } afterwards;
    // A failed call also makes implements answer false, so the Call's own error is preferred to
    // calling the action unsupported.
    if (name != "AXPress" || !implements(c, *n, kAction))
      return c.failed() ? c.error() : kAXErrorActionUnsupported;
    auto index = pressIndex(c, *n);
    if (c.failed()) return c.error();
    if (index < 0) return kAXErrorActionUnsupported;
    auto reply = c.method(n->bus, n->path, kAction, "DoAction", g_variant_new("(i)", index), "(b)");
    if (!reply) return c.error();
    gboolean done = FALSE;
    g_variant_get(reply.get(), "(b)", &done);
    // The application answered but declined. That is reported differently from a call that got no
    // reply, which returns the Call's error above.
    return done ? kAXErrorSuccess : kAXErrorCannotComplete;
  }

  AXNames names(const AXUIElement& element, detail::NameList which) override {
    Question q{Question::Kind::names, element,
               which == detail::NameList::attributes      ? "attributes"
               : which == detail::NameList::parameterized ? "parameterized"
                                                          : "actions"};
    return sameAnswer<AXNames>(q, [&] { return namesOf(element, which); });
  }

  // The lists are derived from the interfaces that the object implements, without trying the
  // attributes one by one. A listed name can therefore still answer with no value, and attribute()
  // knows names that are not listed here, such as AXURL.
  AXNames namesOf(const AXUIElement& element, detail::NameList which) {
    Call c(timeoutFor(element), Asking::other);
    if (EA::isSystemWide(element)) return AXNames{};
    auto n = nodeFor(element, c);
    if (!n) return AXNames{c.failed() ? c.error() : kAXErrorInvalidUIElement, {}};
    std::vector<std::string> out;
    bool text = implements(c, *n, kText);
    if (which == detail::NameList::attributes) {
      out = {"AXRole",   "AXSubrole",  "AXRoleDescription", "AXTitle",  "AXDescription",
             "AXParent", "AXChildren", "AXEnabled",         "AXFocused"};
      if (implements(c, *n, kComponent)) out.insert(out.end(), {"AXPosition", "AXSize", "AXWindow"});
      if (text)
        out.insert(out.end(), {"AXValue", "AXNumberOfCharacters", "AXSelectedTextRange", "AXSelectedText",
                               "AXVisibleCharacterRange"});
      if (n->isRoot()) out.insert(out.end(), {"AXFocusedUIElement", "AXFocusedWindow", "AXWindows"});
    } else if (which == detail::NameList::parameterized) {
      if (text)
        out = {"AXStringForRange", "AXBoundsForRange", "AXLineForIndex", "AXRangeForLine",
               "AXAttributedStringForRange"};
    } else if (implements(c, *n, kAction) && pressIndex(c, *n) >= 0) {
      out = {"AXPress"};
    }
    if (c.failed()) return AXNames{c.error(), {}};
    return AXNames{kAXErrorSuccess, std::move(out)};
  }

  AXElementResult elementAtPosition(const AXUIElement& target, CGPoint point) override {
    Call c(timeoutFor(target), Asking::other);
    auto o = primaryOrigin();
    // Accessibility points become root coordinates by adding the primary screen's origin. With the
    // origin at (1920, 0), the point (10.7, 20.2) becomes (1930, 20). Floor rather than a plain
    // cast keeps pixels left of or above zero right: -0.5 belongs to pixel -1, not 0.
    auto x = static_cast<std::int32_t>(std::floor(point.x + o.x));
    auto y = static_cast<std::int32_t>(std::floor(point.y + o.y));
    std::vector<Node> apps;
    if (EA::isSystemWide(target)) {
      // The active application is asked before the others, so it wins where windows of two
      // applications overlap. The loop below leaves it out to avoid asking it twice.
      auto front = activeApplication(c);
      if (front) apps.push_back(*front);
      for (auto& a : applications(c))
        if (!front || a.bus != front->bus) apps.push_back(a);
    } else if (auto n = nodeFor(target, c)) {
      apps.push_back(*n);
    } else {
      return AXElementResult{c.failed() ? c.error() : kAXErrorInvalidUIElement, std::nullopt};
    }
    for (auto& app : apps) {
      for (auto& w : windowsOf(c, app)) {
        if (!statesOf(c, w).has(kStateShowing)) continue;
        auto box = extentsOf(c, w);
        // The right and bottom edges lie outside: a window at x 100 with width 50 covers 100 to
        // 149.
        if (!box || x < box->x || y < box->y || x >= box->x + box->width || y >= box->y + box->height)
          continue;
        auto hit = deepestAt(c, w, x, y);
        // A time-out ends the whole search, since going on would spend more time on an application
        // that does not answer. Other errors are forgiven, and the next window gets its turn.
        if (c.error() == kAXErrorCannotComplete) return AXElementResult{kAXErrorCannotComplete, std::nullopt};
        c.forgive();
        if (hit) return AXElementResult{kAXErrorSuccess, handleFor(*hit)};
      }
      // Here the time-out came while the windows were listed or measured. For one application that
      // is the answer; for the system-wide element the walk goes on to the next application.
      if (c.error() == kAXErrorCannotComplete && !EA::isSystemWide(target))
        return AXElementResult{kAXErrorCannotComplete, std::nullopt};
      c.forgive();
    }
    return AXElementResult{kAXErrorNoValue, std::nullopt};
  }

  AXPidResult pid(const AXUIElement& element) override {
    Call c(timeoutFor(element), Asking::other);
    auto n = nodeFor(element, c);
    // A time-out says nothing about whether the element exists, so it is reported as such; other
    // failures count as an invalid element.
    if (!n) return AXPidResult{c.error() == kAXErrorCannotComplete ? c.error() : kAXErrorInvalidUIElement, 0};
    return AXPidResult{kAXErrorSuccess, n->pid};
  }

  std::optional<std::uint64_t> textSerial(const AXUIElement& element) override {
    // Settled before any Call is made: an application element has no text of its own to number.
    if (EA::isApplication(element)) return std::nullopt;
    Call c(timeoutFor(element), Asking::other);
    auto n = nodeFor(element, c);
    if (!n) return std::nullopt;
    return currentSerial(*n);
  }

  // Lines and boxes a draw is about to ask for one by one, asked all at once and kept for the
  // stretch: the lines in the kept text's layout, the boxes as answers to the same questions.
  void prepareParameterized(const AXUIElement& element, std::string_view name,
                            const std::vector<Value>& parameters) override {
    bool lines = name == "AXLineForIndex", boxes = name == "AXBoundsForRange";
    // One question gains nothing from being asked ahead, and outside a stretch of the main loop
    // there is nowhere to keep the answers.
    if ((!lines && !boxes) || parameters.size() < 2 || foundation::MainLoop::stretch() == 0) return;
    Call c(timeoutFor(element), Asking::parameterized);
    auto n = nodeFor(element, c);
    if (!n || !implements(c, *n, kText)) return;
    Text text = wholeText(c, *n);
    if (c.error() == kAXErrorCannotComplete) {
      // An application that does not answer in time is not asked again question by question.
      for (const auto& p : parameters)
        if (auto q = parameterizedQuestion(element, name, p)) answered(*q, failure(kAXErrorCannotComplete));
      return;
    }
    if (c.failed() || !text) return;
    auto size = static_cast<CFIndex>(text->text.size());
    if (lines) {
      std::vector<std::int64_t> offsets;
      // The index equal to the size is let through, as in parameterized(): it is the caret's place
      // after the last character. Offsets that are out of range are left for the single question
      // to refuse.
      for (const auto& p : parameters)
        if (auto i = p.integer(); i && *i >= 0 && *i <= size) offsets.push_back(text->toCharacters(*i));
      prefetchLines(c, *n, text, offsets);
      return;
    }
    std::vector<Question> questions;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& p : parameters) {
      auto r = p.range();
      // Empty and overlong ranges are not asked ahead; the single question deals with them later,
      // with its own errors.
      if (!r || r->location < 0 || r->length <= 0 || r->location + r->length > size) continue;
      auto q = parameterizedQuestion(element, name, p);
      if (!q || answeredBefore(*q)) continue;
      auto [start, end] = text->characterRange(r->location, r->length);
      if (end <= start) continue;
      // The two lists grow in step, so that answers[i] below belongs to questions[i]. A range
      // skipped for one must be skipped for the other.
      questions.push_back(*q);
      ranges.emplace_back(start, end);
    }
    // Fewer than two are left once the known answers are taken out, and one range is as well asked
    // in the usual way.
    if (ranges.size() < 2) return;
    auto answers = prefetchBounds(c, *n, ranges);
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (answers[i]) answered(questions[i], *answers[i]);
  }

  // Zero or a negative value brings the default back, so the global time-out is positive at any
  // moment.
  void setGlobalTimeout(double seconds) override { global_ = seconds > 0 ? seconds : kDefaultTimeout; }

  bool trusted() override {
    if (!connectionUsable()) return false;
    // When the state cannot be read, the answer is no.
    return accessibilityEnabled(global_.load()).value_or(false);
  }

  bool requestTrust(bool prompt) override {
    if (prompt && !trusted()) enableAccessibility(global_.load());
    // Asked again instead of relying on the attempt to switch accessibility on, so the result
    // tells the state as it is now.
    return trusted();
  }

  bool hasMarkerRangeFunctions() override { return false; }
  bool markerRangeFunctionsWork() override { return false; }

  // Any live process but this one, while there is a bus: a toolkit joins the bus a moment after
  // its first window came up, so the application made frontmost may not be there yet.
  bool canObserve(std::int32_t pid) override { return isLiveProcess(pid) && connectionUsable(); }

  AXError observe(const AXUIElement& element, std::string_view notification) override {
    if (!isObservable(notification)) return kAXErrorNotificationUnsupported;
    Call c(timeoutFor(element), Asking::other);
    auto n = nodeFor(element, c);
    if (!n) {
      // An invalid element goes on to the next test, because an application that has not joined
      // the bus yet looks the same. Other failures, such as a time-out, are passed on as they are.
      if (c.failed() && c.error() != kAXErrorInvalidUIElement) return c.error();
      if (!EA::isApplication(element) || !isLiveProcess(EA::pid(element))) return kAXErrorInvalidUIElement;
      // Not on the bus yet: heard once it joins (Events.cpp), asked again meanwhile.
      startEvents();
      return kAXErrorCannotComplete;
    }
    startEvents();
    return kAXErrorSuccess;
  }

 private:
  // Atomic, since requests read it without a lock while setGlobalTimeout may be writing it.
  std::atomic<double> global_{kDefaultTimeout};

  // The element's own time-out wins when it is positive; otherwise the global one applies.
  double timeoutFor(const AXUIElement& e) const {
    double own = EA::timeout(e);
    return own > 0 ? own : global_.load();
  }

  // The answer given to the same question earlier in this stretch of the main loop's work, or
  // the one `ask` gets now (kept for the rest of the stretch).
  template <typename T, typename Ask>
  T sameAnswer(const Question& q, Ask&& ask) {
    // A kept answer of another type is passed over and the question is asked again.
    if (auto before = answeredBefore(q))
      if (auto* a = std::get_if<T>(&*before)) return *a;
    T fresh = ask();
    answered(q, fresh);
    return fresh;
  }

  bool connectionUsable() {
    GDBusConnection* bus = connection(global_.load());
    if (!bus) return false;
    // The connection came with a reference of its own, given back at once because only its
    // existence matters here.
    g_object_unref(bus);
    return true;
  }

  // Finds the action that stands for a press: the first one with a familiar name, else the first
  // of all, and -1 when there is none or the call failed. Actions "showMenu", "click" give 1;
  // "expand", "collapse" give 0.
  std::int32_t pressIndex(Call& c, const Node& n) {
    auto reply = c.method(n.bus, n.path, kAction, "GetActions", nullptr, "(a(sss))");
    if (!reply) return -1;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(sss))", &iter);
    const char *name = nullptr, *description = nullptr, *binding = nullptr;
    std::int32_t index = 0, found = -1, count = 0;
    // The three strings point into the reply and are not to be freed; the iterator is owned and is
    // freed after the loop.
    while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &binding)) {
      std::string a = name ? name : "";
      if (found < 0 && (a == "click" || a == "press" || a == "activate" || a == "jump")) found = index;
      ++index;
      ++count;
    }
    g_variant_iter_free(iter);
    if (found < 0 && count > 0) found = 0;
    return found;
  }

  // Asks for the binding of action 0. A failed call gives an empty string, which attribute() turns
  // into no value.
  std::string keyBinding(Call& c, const Node& n) {
    auto reply = c.method(n.bus, n.path, kAction, "GetKeyBinding", g_variant_new("(i)", 0), "(s)");
    if (!reply) return {};
    const char* s = nullptr;
    g_variant_get(reply.get(), "(&s)", &s);
    return s ? s : "";
  }

  AXResult systemWideAttribute(Call& c, std::string_view name) {
    if (name == "AXFocusedApplication") {
      auto app = activeApplication(c);
      if (c.failed()) return failure(c.error());
      if (!app) return failure(kAXErrorNoValue);
      return of(Value(handleFor(*app)));
    }
    if (name == "AXFocusedUIElement") {
      std::vector<Node> order;
      auto front = activeApplication(c);
      // With an active application, the focus is looked for there alone. Without one, the
      // applications are tried in turn, and the first that has a focused element answers.
      if (front) {
        order.push_back(*front);
      } else {
        order = applications(c);
      }
      for (auto& app : order) {
        auto f = focusedIn(c, app);
        if (f) return of(Value(handleFor(*f)));
        // One application's failure must not carry over into the question to the next.
        c.forgive();
      }
      return failure(kAXErrorNoValue);
    }
    return failure(kAXErrorAttributeUnsupported);
  }

  MappedRole mapped(Call& c, const Node& n) {
    auto role = roleOf(c, n);
    // The application's root object is an AXApplication whatever role it reports.
    if (n.isRoot()) return {"AXApplication", ""};
    std::uint32_t parentRole = 0;
    // The parent's role is fetched for menus alone, and the states below just for roles whose
    // mapping depends on them, which spares the other roles those calls.
    if (role == kRoleMenu)
      if (auto p = parentOf(c, n)) parentRole = roleOf(c, *p);
    return mapRole(role, mapsByStates(role) ? statesOf(c, n) : States{}, parentRole);
  }

  // Climbs until the parent is the application's root, so the result is the top-level object that
  // holds the element, or the element itself when it is one. A top-level object without a window
  // role gives nothing. The limit of 256 steps ends the climb if an application's parents form a
  // loop.
  std::optional<Node> windowOf(Call& c, const Node& n) {
    auto current = n;
    for (int depth = 0; depth < 256 && !c.failed(); ++depth) {
      auto p = parentOf(c, current);
      if (!p) return std::nullopt;
      if (p->isRoot()) return windowish(roleOf(c, current)) ? std::optional<Node>(current) : std::nullopt;
      current = *p;
    }
    return std::nullopt;
  }

  // Gives the outermost element of an unbroken chain of editable ones. For a paragraph inside an
  // editable section of a fixed page, that is the section. The first parent that is not editable
  // ends the climb, even if an editable one lies further out.
  std::optional<Node> editableRoot(Call& c, const Node& n) {
    if (!statesOf(c, n).has(kStateEditable)) return std::nullopt;
    auto top = n;
    for (int depth = 0; depth < 256 && !c.failed(); ++depth) {
      auto p = parentOf(c, top);
      if (!p || p->isRoot() || !statesOf(c, *p).has(kStateEditable)) break;
      top = *p;
    }
    return top;
  }

  AXResult attribute(Call& c, const Node& n, std::string_view name) {
    if (name == "AXRole") return of(Value(u16(mapped(c, n).role)));
    if (name == "AXSubrole") {
      auto sub = mapped(c, n).subrole;
      // Checked before the empty test, or a failed call would pass for an element without a
      // subrole.
      if (c.failed()) return failure(c.error());
      if (sub.empty()) return failure(kAXErrorAttributeUnsupported);
      return of(Value(u16(sub)));
    }
    if (name == "AXRoleDescription") {
      auto reply = c.method(n.bus, n.path, kAccessible, "GetLocalizedRoleName", nullptr, "(s)");
      if (!reply) return failure(c.error());
      const char* s = nullptr;
      g_variant_get(reply.get(), "(&s)", &s);
      return of(Value(u16(s ? s : "")));
    }
    if (name == "AXTitle") return of(Value(u16(stringProperty(c, n, kAccessible, "Name"))));
    if (name == "AXDescription") return of(Value(u16(stringProperty(c, n, kAccessible, "Description"))));
    if (name == "AXIdentifier") {
      auto id = stringProperty(c, n, kAccessible, "AccessibleId");
      if (c.failed()) {
        // A property that cannot be read counts as an unsupported attribute. The error has to be
        // forgiven, or copyAttribute would return it in place of this answer.
        c.forgive();
        return failure(kAXErrorAttributeUnsupported);
      }
      if (id.empty()) return failure(kAXErrorAttributeUnsupported);
      return of(Value(u16(id)));
    }
    if (name == "AXParent") {
      if (n.isRoot()) return failure(kAXErrorAttributeUnsupported);
      auto p = parentOf(c, n);
      if (!p) return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      return of(Value(handleFor(*p)));
    }
    if (name == "AXChildren" || name == "AXChildrenInNavigationOrder") {
      Array list;
      for (auto& child : childrenOf(c, n)) list.emplace_back(handleFor(child));
      return of(Value(std::move(list)));
    }
    if (name == "AXEnabled") {
      auto s = statesOf(c, n);
      // Either state is enough to count as enabled.
      return of(Value(s.has(kStateEnabled) || s.has(kStateSensitive)));
    }
    if (name == "AXFocused") return of(Value(statesOf(c, n).has(kStateFocused)));
    if (name == "AXEditable") return of(Value(statesOf(c, n).has(kStateEditable)));
    if (name == "AXPosition" || name == "AXSize") {
      auto box = keptExtentsOf(c, n);
      if (!box) return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      auto r = toScreen(*box);
      return name == "AXPosition" ? of(Value(r.origin)) : of(Value(r.size));
    }
    if (name == "AXWindow" || name == "AXTopLevelUIElement") {
      auto w = windowOf(c, n);
      if (!w) return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      return of(Value(handleFor(*w)));
    }
    if (name == "AXEditableAncestor" || name == "AXHighestEditableAncestor") {
      auto e = editableRoot(c, n);
      if (!e) return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      return of(Value(handleFor(*e)));
    }
    if (n.isRoot()) {
      if (name == "AXFocusedUIElement") {
        // A focus that is still kept saves the search through the application's objects.
        if (auto kept = keptFocus(n)) return of(Value(handleFor(*kept)));
        // Taken before the search, so that keepFocus can tell the answer from one that already
        // takes in events heard while the search was under way.
        auto serial = heardSerial(n.bus);
        auto f = focusedIn(c, n);
        if (!f) return failure(c.failed() ? c.error() : kAXErrorNoValue);
        keepFocus(n, serial, *f);
        return of(Value(handleFor(*f)));
      }
      if (name == "AXWindows" || name == "AXFocusedWindow") {
        auto windows = windowsOf(c, n);
        if (name == "AXWindows") {
          Array list;
          for (auto& w : windows) list.emplace_back(handleFor(w));
          return of(Value(std::move(list)));
        }
        // The focused window is the first one in the active state, which is not the same as the
        // window that holds the focused element.
        for (auto& w : windows)
          if (statesOf(c, w).has(kStateActive)) return of(Value(handleFor(w)));
        return failure(c.failed() ? c.error() : kAXErrorNoValue);
      }
    }
    if (name == "AXMenuItemCmdChar" || name == "AXMenuItemCmdModifiers") {
      if (!implements(c, n, kAction)) return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      auto [ch, mods] = parseKeyBinding(keyBinding(c, n));
      // No binding, an unreadable one and a failed call all mean a menu item without a shortcut,
      // so the error is forgiven.
      if (c.failed() || ch.empty()) {
        c.forgive();
        return failure(kAXErrorNoValue);
      }
      return name == "AXMenuItemCmdChar" ? of(Value(ch)) : of(Value(mods));
    }
    if (name == "AXURL") {
      auto role = roleOf(c, n);
      if (role != kRoleDocumentWeb && role != kRoleDocumentFrame)
        return failure(c.failed() ? c.error() : kAXErrorAttributeUnsupported);
      auto reply =
          c.method(n.bus, n.path, kDocument, "GetAttributeValue", g_variant_new("(s)", "DocURL"), "(s)");
      if (!reply) {
        c.forgive();
        return failure(kAXErrorNoValue);
      }
      const char* s = nullptr;
      g_variant_get(reply.get(), "(&s)", &s);
      if (!s || !*s) return failure(kAXErrorNoValue);
      return of(Value(URLValue{u16(s)}));
    }
    if (name == "AXDOMClassList") {
      auto reply = c.method(n.bus, n.path, kAccessible, "GetAttributes", nullptr, "(a{ss})");
      if (!reply) return failure(c.error());
      Variant dict(g_variant_get_child_value(reply.get(), 0));
      const char* cls = nullptr;
      // The class string points into the dictionary, which has to stay alive until the copy below
      // is made.
      if (!g_variant_lookup(dict.get(), "class", "&s", &cls) || !cls)
        return failure(kAXErrorAttributeUnsupported);
      Array list;
      std::string all = cls;
      std::size_t at = 0;
      // Splits at spaces and drops empty words: "btn  primary" with two spaces between gives "btn"
      // and "primary".
      while (at < all.size()) {
        auto space = all.find(' ', at);
        auto word = all.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (!word.empty()) list.emplace_back(u16(word));
        if (space == std::string::npos) break;
        at = space + 1;
      }
      return of(Value(std::move(list)));
    }
    // Asked this late because the names above do without the text interface, and asking about it
    // may cost a call.
    bool text = implements(c, n, kText);
    if (c.failed()) return failure(c.error());
    if (text) {
      // A name that is not about text comes back empty and ends as unsupported below. An object
      // with both text and a numeric value answers AXValue with its text.
      if (auto r = textAttribute(c, n, name)) return *r;
    } else if (name == "AXValue" && implements(c, n, kValue)) {
      auto v = c.property(n.bus, n.path, kValue, "CurrentValue");
      // Reading a double out of a variant of another type is an error in GLib, so the type is
      // tested first.
      if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE))
        return failure(c.failed() ? c.error() : kAXErrorNoValue);
      return of(Value(g_variant_get_double(v.get())));
    }
    return failure(kAXErrorAttributeUnsupported);
  }

  std::optional<AXResult> textAttribute(Call& c, const Node& n, std::string_view name) {
    bool wanted = name == "AXValue" || name == "AXNumberOfCharacters" || name == "AXSelectedTextRange" ||
                  name == "AXSelectedText" || name == "AXVisibleCharacterRange";
    if (!wanted) return std::nullopt;
    // Needed even for the selection: the bus gives characters and the caller expects UTF-16 units.
    // In "a", an emoji, "b", the selected character [1, 2) becomes location 1, length 2.
    auto text = wholeText(c, n);
    if (!text) return failure(c.error());
    if (name == "AXValue") return of(Value(text->text));
    if (name == "AXNumberOfCharacters") return of(Value(static_cast<std::int64_t>(text->text.size())));
    if (name == "AXSelectedTextRange" || name == "AXSelectedText") {
      auto [start, end] = selectionOf(c, n);
      auto [location, length] = text->unitRange(start, end);
      if (name == "AXSelectedTextRange") return of(Value(CFRange{location, length}));
      return of(
          Value(text->text.substr(static_cast<std::size_t>(location), static_cast<std::size_t>(length))));
    }
    // The answer whenever the application cannot say which part is visible: too much is reported
    // instead of nothing.
    auto whole = CFRange{0, static_cast<CFIndex>(text->text.size())};
    auto box = keptExtentsOf(c, n);
    if (!box) {
      c.forgive();
      return of(Value(whole));
    }
    auto offsetAt = [&](std::int32_t x, std::int32_t y) { return keptOffsetAt(c, n, x, y); };
    // Probes just inside two opposite corners, since a point on the very edge may miss the text. A
    // box at x 100 with width 50 is probed at 101 and 148.
    auto first = offsetAt(box->x + 1, box->y + 1);
    auto last = offsetAt(box->x + box->width - 2, box->y + box->height - 2);
    if (c.failed() || first < 0 || last < 0) {
      // A time-out is reported. A refusal or a point without a character falls back to the whole
      // text.
      if (c.error() == kAXErrorCannotComplete) return failure(c.error());
      c.forgive();
      return of(Value(whole));
    }
    // The last visible line is shown whole.
    if (auto line = lineAt(c, n, text, last)) {
      last = std::max<std::int32_t>(last, static_cast<std::int32_t>(line->end));
    } else {
      if (c.error() == kAXErrorCannotComplete) return failure(c.error());
      c.forgive();
    }
    // The two corners may come out in either order, so they are sorted before the range is made.
    auto [location, length] = text->unitRange(std::min(first, last), std::max(first, last));
    return of(Value(CFRange{location, length}));
  }

  AXResult parameterized(Call& c, const Node& n, std::string_view name, const Value& p) {
    bool indexed = name == "AXStringForRange" || name == "AXBoundsForRange" || name == "AXLineForIndex" ||
                   name == "AXRangeForLine" || name == "AXAttributedStringForRange";
    if (!indexed) return failure(kAXErrorParameterizedAttributeUnsupported);
    if (!implements(c, n, kText))
      return failure(c.failed() ? c.error() : kAXErrorParameterizedAttributeUnsupported);
    auto r = p.range();
    bool ranged = name != "AXLineForIndex" && name != "AXRangeForLine";
    // Refused before any text is read. Whether the range fits can be tested only further down,
    // once the text is there.
    if (ranged && (!r || r->location < 0 || r->length < 0)) return failure(kAXErrorIllegalArgument);
    // Lines need all the text. A range of UTF-16 units ends at most as many characters in, so
    // without a kept text, the text up to there (and a character more, to finish a pair) is all
    // a range needs.
    // On the main loop's thread the whole text is read instead: kept for the rest of the
    // stretch, it serves the ranges asked next (a draw asks for many).
    Text text = ranged ? currentText(n) : wholeText(c, n);
    // Example: location 5 and length 3 read 9 characters. Those hold at least 9 units unless the
    // text ends sooner, so units 5 to 7 are among them.
    if (!text && ranged)
      text = foundation::MainLoop::stretch() != 0 ? wholeText(c, n)
                                                  : makeText(textOf(c, n, r->location + r->length + 1));
    if (c.failed() || !text) return failure(c.error());
    auto size = static_cast<CFIndex>(text->text.size());
    if (!ranged) {
      auto i = p.integer();
      if (!i) return failure(kAXErrorIllegalArgument);
      if (name == "AXLineForIndex") {
        // The index equal to the size is valid: a caret after the last character still stands on a
        // line.
        if (*i < 0 || *i > size) return failure(kAXErrorIllegalArgument);
        auto line = lineAt(c, n, text, text->toCharacters(*i));
        if (!line) return failure(c.failed() ? c.error() : kAXErrorNoValue);
        return of(Value(line->number));
      }
      auto line = lineNumbered(n, text, *i);
      if (!line) return failure(kAXErrorIllegalArgument);
      auto [location, length] = text->unitRange(line->start, line->end);
      return of(Value(CFRange{location, length}));
    }
    // This holds for a partly read text too: it was read past the end of the range, so it can fall
    // short only where the whole text does.
    if (r->location + r->length > size) return failure(kAXErrorIllegalArgument);
    if (name == "AXStringForRange")
      return of(Value(
          text->text.substr(static_cast<std::size_t>(r->location), static_cast<std::size_t>(r->length))));
    // From here on, characters are needed for the bus; attributedOf gets the unit range as well,
    // to cut the string.
    auto [start, end] = text->characterRange(r->location, r->length);
    if (name == "AXBoundsForRange") return boundsOf(c, n, start, end);
    return attributedOf(c, n, text->text, *r, start, end);
  }

  AXSettable settable(Call& c, const Node& n, std::string_view name) {
    auto s = statesOf(c, n);
    bool text = implements(c, n, kText);
    // All three have to agree, because an object may implement the editing interface while its
    // state says that it takes no edits.
    bool editable = implements(c, n, kEditableText) && s.has(kStateEditable) && !s.has(kStateReadOnly);
    if (c.failed()) return AXSettable{c.error(), false};
    if (name == "AXValue" || name == "AXSelectedText") {
      if (!text) return AXSettable{kAXErrorAttributeUnsupported, false};
      return AXSettable{kAXErrorSuccess, editable};
    }
    if (name == "AXSelectedTextRange") {
      if (!text) return AXSettable{kAXErrorAttributeUnsupported, false};
      // Selecting changes no text, so it is offered for read-only text as well.
      return AXSettable{kAXErrorSuccess, true};
    }
    if (name == "AXFocused") return AXSettable{kAXErrorSuccess, s.has(kStateFocusable)};
    // Other names are read once, just to tell an attribute that the element lacks from one that it
    // has but does not let be set.
    auto r = attribute(c, n, name);
    if (c.failed()) return AXSettable{c.error(), false};
    if (r.error == kAXErrorAttributeUnsupported) return AXSettable{kAXErrorAttributeUnsupported, false};
    return AXSettable{kAXErrorSuccess, false};
  }

  // Keeps two failures apart: no reply gives the Call's error, while a reply of false means the
  // application could not do it.
  AXError boolReply(Call& c, const Variant& reply) {
    if (!reply) return c.error();
    gboolean ok = FALSE;
    g_variant_get(reply.get(), "(b)", &ok);
    return ok ? kAXErrorSuccess : kAXErrorCannotComplete;
  }

  AXError set(Call& c, const Node& n, std::string_view name, const Value& value) {
    if (name == "AXFocused") {
      auto b = value.boolean();
      if (!b) return kAXErrorIllegalArgument;
      // Taking the focus away is answered as done without a call; GrabFocus can only give it.
      if (!*b) return kAXErrorSuccess;
      return boolReply(c, c.method(n.bus, n.path, kComponent, "GrabFocus", nullptr, "(b)"));
    }
    if (name != "AXValue" && name != "AXSelectedText" && name != "AXSelectedTextRange") {
      auto s = settable(c, n, name);
      // These names cannot be written either way. Asking settable first lets a failed request or
      // an invalid element report its own error.
      return s.error != kAXErrorSuccess ? s.error : kAXErrorAttributeUnsupported;
    }
    auto s = settable(c, n, name);
    if (s.error != kAXErrorSuccess) return s.error;
    if (!s.settable) return kAXErrorAttributeUnsupported;
    if (name == "AXSelectedTextRange") {
      // A selection changes no text: the kept text (dropped on every change the application
      // tells of) converts its offsets, and reading a long document again for each selection
      // would cost more than the whole write.
      auto r = value.range();
      if (!r) return kAXErrorIllegalArgument;
      auto text = wholeText(c, n);
      if (!text) return c.failed() ? c.error() : kAXErrorCannotComplete;
      auto size = static_cast<CFIndex>(text->text.size());
      // A selection beyond the text is cut to fit, not refused. In 10 units, location 8 with
      // length 5 becomes 8 and 2; location 12 becomes 10 and 0, a caret at the end.
      CFIndex location = std::clamp<CFIndex>(r->location, 0, size);
      CFIndex length = std::clamp<CFIndex>(r->length, 0, size - location);
      auto [start, end] = text->characterRange(location, length);
      return select(c, n, start, end);
    }
    auto given = value.string();
    if (!given) return kAXErrorIllegalArgument;
    // Whatever is read after a write of ours is read afresh, never taken from what was kept.
    textWritten(n);
    // The bus carries well-formed UTF-8 only; a lone surrogate goes as U+FFFD.
    auto utf8 = foundation::strictUTF8(foundation::fromUTF16(*given));
    if (name == "AXValue")
      return boolReply(c, c.method(n.bus, n.path, kEditableText, "SetTextContents",
                                   g_variant_new("(s)", utf8.c_str()), "(b)"));
    auto [start, end] = selectionOf(c, n);
    if (c.failed()) return c.error();
    // What is written over is read as the application holds it now: the selected characters
    // only, not the whole text again.
    std::u16string selected;
    // With a bare caret there is nothing to read or delete, and the write is a plain insertion.
    if (end > start) {
      auto reply =
          c.method(n.bus, n.path, kText, "GetText",
                   g_variant_new("(ii)", static_cast<gint32>(start), static_cast<gint32>(end)), "(s)");
      if (!reply) return c.error();
      const char* part = nullptr;
      g_variant_get(reply.get(), "(&s)", &part);
      selected = foundation::toUTF16(part ? part : "");
    }
    // Only what differs is deleted and inserted: editors take each edit over the bus as one
    // step of their undo, so a fix that only adds or only removes letters is undone at once.
    auto edit = changedPart(selected, start, end, foundation::toUTF16(utf8));
    // The deletion goes first and leaves edit.start where it was, so the insertion can use the
    // same offset. If it fails, nothing is inserted.
    if (edit.end > edit.start) {
      auto e = boolReply(
          c, c.method(n.bus, n.path, kEditableText, "DeleteText",
                      g_variant_new("(ii)", static_cast<gint32>(edit.start), static_cast<gint32>(edit.end)),
                      "(b)"));
      if (e != kAXErrorSuccess) return e;
    }
    // Skipped when the replacement only removes letters, as an empty insertion could add an undo
    // step of its own.
    if (!edit.inserted.empty()) {
      auto part = foundation::fromUTF16(edit.inserted);
      auto e = boolReply(c, c.method(n.bus, n.path, kEditableText, "InsertText",
                                     g_variant_new("(isi)", static_cast<gint32>(edit.start), part.c_str(),
                                                   static_cast<gint32>(part.size())),
                                     "(b)"));
      if (e != kAXErrorSuccess) return e;
    }
    // The caret ends after the inserted text, as typing leaves it, with nothing selected. Most
    // editors have it there already (what was selected may still be); placing it again would
    // scroll their view to it, so it is placed only when not, and a selection left is dropped.
    auto inserted = toCharacters(foundation::toUTF16(utf8), static_cast<std::int64_t>(utf8.size()));
    // Counted from the start of the selection, not of the edit. In the "teh cat" example it is 10
    // + 7 = 17, although the inserted part ends at 13.
    auto wanted = static_cast<gint32>(start + inserted);
    auto now = c.property(n.bus, n.path, kText, "CaretOffset");
    bool there = now && g_variant_is_of_type(now.get(), G_VARIANT_TYPE_INT32) &&
                 g_variant_get_int32(now.get()) == wanted;
    // The text is written by now, so an unreadable caret does not fail the request: the caret is
    // placed below as if it were elsewhere. A time-out is kept and skips that.
    if (!now && c.error() != kAXErrorCannotComplete) c.forgive();
    if (there) {
      auto count = c.method(n.bus, n.path, kText, "GetNSelections", nullptr, "(i)");
      gint32 selections = 0;
      if (count) g_variant_get(count.get(), "(i)", &selections);
      // From the highest number down, because removing a selection renumbers those after it.
      for (gint32 i = selections - 1; i >= 0; --i)
        c.method(n.bus, n.path, kText, "RemoveSelection", g_variant_new("(i)", i), "(b)");
      // A selection that could not be dropped does not undo a successful write; just a time-out is
      // reported.
      if (c.error() != kAXErrorCannotComplete) c.forgive();
    } else if (!c.failed()) {
      auto caret = c.method(n.bus, n.path, kText, "SetCaretOffset", g_variant_new("(i)", wanted), "(b)");
      if (!caret && c.error() != kAXErrorCannotComplete) c.forgive();
    }
    return c.failed() ? c.error() : kAXErrorSuccess;
  }

  // Takes character offsets that already lie within the text. It has three ways: an empty range
  // becomes a caret, a range changes the first selection if there is one, and otherwise it is
  // added as a new one.
  AXError select(Call& c, const Node& n, std::int64_t start, std::int64_t end) {
    auto count = c.method(n.bus, n.path, kText, "GetNSelections", nullptr, "(i)");
    if (!count) return c.error();
    gint32 selections = 0;
    g_variant_get(count.get(), "(i)", &selections);
    // Selections are dropped before the caret is placed, since moving the caret need not clear
    // them in every application. The replies to the removals are not looked at; the caret's reply
    // decides.
    if (end == start) {
      for (gint32 i = selections - 1; i >= 0; --i)
        c.method(n.bus, n.path, kText, "RemoveSelection", g_variant_new("(i)", i), "(b)");
      return boolReply(c, c.method(n.bus, n.path, kText, "SetCaretOffset",
                                   g_variant_new("(i)", static_cast<gint32>(start)), "(b)"));
    }
    // Changing selection 0 in place keeps the application from ending up with a second selection
    // beside the old one.
    if (selections > 0)
      return boolReply(
          c,
          c.method(n.bus, n.path, kText, "SetSelection",
                   g_variant_new("(iii)", 0, static_cast<gint32>(start), static_cast<gint32>(end)), "(b)"));
    return boolReply(
        c, c.method(n.bus, n.path, kText, "AddSelection",
                    g_variant_new("(ii)", static_cast<gint32>(start), static_cast<gint32>(end)), "(b)"));
  }
};

}  // namespace

std::shared_ptr<detail::Backend> makeBackend() { return std::make_shared<AtspiBackend>(); }

}  // namespace platform::atspi
