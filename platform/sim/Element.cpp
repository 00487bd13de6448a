/*
 * Answers reads, writes and actions for one node of a simulated element tree. A read tries the
 * hook, then stored attributes, then values derived from text, markers and tree, and the first
 * that knows the name wins; an empty optional means "ask the next". Text lives in a TextStore that
 * several elements can show, so toStore() and fromStore() translate between an element's numbering
 * and store offsets. Accessors for stored state lock simMutex() themselves, while the request
 * methods, such as copyAttribute() and performAction(), run under the lock Desktop::answer()
 * holds.
 */
#include "platform/sim/Element.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/appkit/Screen.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Text.h"
#include "platform/sim/Application.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/TextLayout.h"
#include "platform/sim/TextStore.h"

namespace platform::sim {

using ax::kAXErrorAttributeUnsupported;
using ax::kAXErrorIllegalArgument;
using ax::kAXErrorNoValue;
using ax::kAXErrorParameterizedAttributeUnsupported;
using ax::kAXErrorSuccess;
using MA = ax::detail::MarkerAccess;

namespace {

std::u16string u16(std::string_view s) { return foundation::toUTF16(s); }

// These are candidates: attributeNames() probes each one with copyAttribute() and lists those the
// element supports.
const char* const kTextAttributes[] = {"AXValue",
                                       "AXNumberOfCharacters",
                                       "AXSelectedTextRange",
                                       "AXSelectedText",
                                       "AXVisibleCharacterRange",
                                       "AXSharedCharacterRange",
                                       "AXSharedTextUIElements"};
const char* const kIndexParameterized[] = {"AXStringForRange", "AXBoundsForRange", "AXLineForIndex",
                                           "AXRangeForLine", "AXAttributedStringForRange"};
// This table also gates markerParameterized(): a name missing from it goes on to the index
// handler, even if a branch for it exists there.
const char* const kMarkerParameterized[] = {"AXTextMarkerRangeForUIElement",
                                            "AXStringForTextMarkerRange",
                                            "AXStartTextMarkerForTextMarkerRange",
                                            "AXEndTextMarkerForTextMarkerRange",
                                            "AXTextMarkerRangeForUnorderedTextMarkers",
                                            "AXTextMarkerRangeForTextMarkers",
                                            "AXIndexForTextMarker",
                                            "AXTextMarkerForIndex",
                                            "AXNextTextMarkerForTextMarker",
                                            "AXPreviousTextMarkerForTextMarker",
                                            "AXNextLineEndTextMarkerForTextMarker",
                                            "AXLineTextMarkerRangeForTextMarker",
                                            "AXBoundsForTextMarkerRange"};

// The length is clamped after the location, against what is left. With n = 10, {8, 5} becomes {8,
// 2} and {12, 3} becomes {10, 0}. A negative location moves to 0 and keeps its length where it
// fits. n must not be negative.
CFRange clampTo(CFRange r, CFIndex n) {
  CFIndex loc = std::clamp<CFIndex>(r.location, 0, n);
  return {loc, std::clamp<CFIndex>(r.length, 0, n - loc)};
}

// Two markers given as a list parameter.
std::optional<std::pair<ax::TextMarker, ax::TextMarker>> markerPair(const Value& p) {
  // Exactly two entries are accepted, both markers. Their domains are not compared here; the
  // caller does that.
  auto list = p.array();
  if (!list || list->size() != 2 || !(*list)[0].textMarker() || !(*list)[1].textMarker()) return std::nullopt;
  return std::make_pair(*(*list)[0].textMarker(), *(*list)[1].textMarker());
}

}  // namespace

Element::Element(std::weak_ptr<Application> app, std::int32_t pid, std::uint64_t id, std::string role)
    : app_(std::move(app)), pid_(pid), id_(id) {
  // The role is an ordinary stored attribute, so setRole() and set("AXRole") change the same
  // entry, and role() has to read it back and convert it.
  attributes_.emplace_back("AXRole", Value(u16(role)));
}

std::shared_ptr<Application> Element::application() const { return app_.lock(); }

// The handle is built from the pid and id alone. Desktop::answer() looks the element up again on
// each request, so a handle kept after the element is gone leads to an error.
ax::AXUIElement Element::handle() const { return ax::detail::ElementAccess::element(pid_, id_); }

std::string Element::role() const {
  auto v = get("AXRole");
  return v && v->string() ? foundation::fromUTF16(*v->string()) : std::string();
}

void Element::setRole(std::string role) { set("AXRole", Value(u16(role))); }
void Element::setSubrole(std::string subrole) { set("AXSubrole", Value(u16(subrole))); }

void Element::set(std::string name, Value value) {
  std::lock_guard lock(simMutex());
  // Replacing in place keeps a name's position, and attributeNames() reports stored names in this
  // order.
  for (auto& [k, v] : attributes_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  attributes_.emplace_back(std::move(name), std::move(value));
}

void Element::remove(std::string_view name) {
  std::lock_guard lock(simMutex());
  attributes_.erase(
      std::remove_if(attributes_.begin(), attributes_.end(), [&](auto& kv) { return kv.first == name; }),
      attributes_.end());
}

std::optional<Value> Element::get(std::string_view name) const {
  std::lock_guard lock(simMutex());
  for (auto& [k, v] : attributes_)
    if (k == name) return v;
  return std::nullopt;
}

void Element::setSettable(std::string name, bool settable) {
  std::lock_guard lock(simMutex());
  if (settable)
    settable_.insert(std::move(name));
  else
    settable_.erase(name);
}

bool Element::isSettable(std::string_view name) const { return settable(name).second; }

void Element::addAction(std::string name, std::function<AXError()> handler) {
  std::lock_guard lock(simMutex());
  // Adding a name twice keeps both entries; performAction() runs the first one.
  actions_.emplace_back(std::move(name), std::move(handler));
}

std::int64_t Element::actionCount(std::string_view name) const {
  std::lock_guard lock(simMutex());
  for (auto& [k, n] : actionCounts_)
    if (k == name) return n;
  return 0;
}

std::shared_ptr<Element> Element::addChild(const std::shared_ptr<Element>& child) {
  std::lock_guard lock(simMutex());
  // Leaving the old parent first keeps the child out of two lists at once. Adding it again to the
  // same parent moves it to the end, which hit testing treats as topmost.
  if (auto old = child->parent_.lock()) old->removeChild(child);
  child->parent_ = weak_from_this();
  children_.push_back(child);
  return child;
}

std::shared_ptr<Element> Element::makeChild(std::string role) {
  auto app = app_.lock();
  // Null when the application is gone, since ids come from its counter.
  if (!app) return nullptr;
  return addChild(app->makeElement(std::move(role)));
}

void Element::removeChild(const std::shared_ptr<Element>& child) {
  std::lock_guard lock(simMutex());
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
  // The back link is cleared only if it points here, so removing something that is not a child
  // leaves its real parent link intact.
  if (child->parent_.lock().get() == this) child->parent_.reset();
}

std::vector<std::shared_ptr<Element>> Element::children() const {
  std::lock_guard lock(simMutex());
  // Returned as a copy, so a caller can go on iterating while the tree changes.
  return children_;
}

void Element::setFrame(std::optional<CGRect> frame) {
  std::lock_guard lock(simMutex());
  frame_ = frame;
}

std::optional<CGRect> Element::frame() const {
  std::lock_guard lock(simMutex());
  return frame_;
}

void Element::setLayout(Layout layout) {
  std::lock_guard lock(simMutex());
  layout_ = layout;
}

Layout Element::layout() const {
  std::lock_guard lock(simMutex());
  return layout_;
}

void Element::showText(TextView view) {
  std::lock_guard lock(simMutex());
  // A view without a store is ignored. Other methods depend on this: once text_ is set, they use
  // its store without checking it.
  if (!view.store) return;
  text_ = std::move(view);
  auto& mine = text_->store->elements_;
  // One entry per element keeps AXSharedTextUIElements free of repeats when showText() is called
  // again on the same store.
  bool known = std::any_of(mine.begin(), mine.end(), [&](auto& w) { return w.lock().get() == this; });
  if (!known) mine.push_back(weak_from_this());
}

std::optional<Element::TextView> Element::textView() const {
  std::lock_guard lock(simMutex());
  return text_;
}

std::optional<CFRange> Element::segment() const {
  std::lock_guard lock(simMutex());
  if (!text_) return std::nullopt;
  CFIndex n = static_cast<CFIndex>(text_->store->text_.size());
  // Without a segment the element shows the whole store. The clamp is redone on each call because
  // the text can shrink: a segment {10, 20} over 15 units yields {10, 5}.
  return text_->segment ? clampTo(*text_->segment, n) : CFRange{0, n};
}

std::u16string Element::shownText() const {
  std::lock_guard lock(simMutex());
  auto seg = segment();
  if (!seg) return {};
  return text_->store->text_.substr(static_cast<std::size_t>(seg->location),
                                    static_cast<std::size_t>(seg->length));
}

void Element::answerMarkers(std::shared_ptr<MarkerText> markers, std::optional<CFRange> span) {
  // The span counts in the marker text, not in the element's own indexes; without one the element
  // covers all of that text.
  std::lock_guard lock(simMutex());
  markers_ = std::move(markers);
  markerSpan_ = span;
}

std::shared_ptr<MarkerText> Element::markerText() const {
  std::lock_guard lock(simMutex());
  return markers_;
}

CFRange Element::markerSpan() const {
  std::lock_guard lock(simMutex());
  if (!markers_) return {0, 0};
  CFIndex n = static_cast<CFIndex>(markers_->text().size());
  return markerSpan_ ? clampTo(*markerSpan_, n) : CFRange{0, n};
}

void Element::setGetHook(GetHook hook) {
  std::lock_guard lock(simMutex());
  getHook_ = std::move(hook);
}
void Element::setParamHook(ParamHook hook) {
  std::lock_guard lock(simMutex());
  paramHook_ = std::move(hook);
}
void Element::setSetHook(SetHook hook) {
  std::lock_guard lock(simMutex());
  setHook_ = std::move(hook);
}

// An element that doesn't share indices counts from the start of its segment: with a segment at
// 100, index 5 is store offset 105. With sharedIndices it stays 5. No range check is made here.
CFIndex Element::toStore(CFIndex index) const {
  if (!text_ || text_->sharedIndices) return index;
  return index + segment()->location;
}

CFIndex Element::fromStore(CFIndex offset) const {
  if (!text_ || text_->sharedIndices) return offset;
  return offset - segment()->location;
}

std::optional<CGRect> Element::boxOfStoreRange(CFRange storeRange) const {
  std::lock_guard lock(simMutex());
  if (!text_) return std::nullopt;
  // The host receives store offsets unchanged and checks them against its own segment, so it has
  // to show the same store for the result to mean anything.
  if (auto host = text_->layoutHost.lock()) return host->boxOfStoreRange(storeRange);
  auto seg = segment();
  // The range must lie wholly inside the segment; one that sticks out gets no box rather than a
  // trimmed one.
  if (!frame_ || storeRange.location < seg->location || storeRange.end() > seg->end()) return std::nullopt;
  return layoutBox(shownText(), layout_, *frame_, {storeRange.location - seg->location, storeRange.length});
}

// --- Attributes -------------------------------------------------------------------------------

std::optional<Answer> Element::textAttribute(std::string_view name) const {
  if (!text_) return std::nullopt;
  auto seg = *segment();
  auto& store = *text_->store;
  CFIndex n = static_cast<CFIndex>(store.text_.size());
  if (name == "AXValue" && text_->exposeValue) return Answer::of(Value(shownText()));
  if (name == "AXNumberOfCharacters")
    return Answer::of(Value(std::int64_t{text_->sharedIndices ? n : seg.length}));
  if (name == "AXSelectedTextRange" && text_->selectable) {
    auto sel = store.selection_;
    return Answer::of(Value(CFRange{fromStore(sel.location), sel.length}));
  }
  if (name == "AXSelectedText" && text_->selectable) {
    // The selection belongs to the store and is not cut to this segment. The clamp is needed
    // because substr throws when its start lies past the end.
    auto sel = clampTo(store.selection_, n);
    return Answer::of(Value(
        store.text_.substr(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length))));
  }
  if (name == "AXVisibleCharacterRange")
    return Answer::of(Value(CFRange{fromStore(seg.location), seg.length}));
  // Without shared indices these two names fall through and end as unsupported.
  if (text_->sharedIndices) {
    if (name == "AXSharedCharacterRange") return Answer::of(Value(seg));
    if (name == "AXSharedTextUIElements") {
      ax::Array list;
      for (auto& weak : store.elements_)
        if (auto e = weak.lock())
          if (e->text_ && e->text_->sharedIndices) list.emplace_back(e->handle());
      return Answer::of(Value(std::move(list)));
    }
  }
  return std::nullopt;
}

std::optional<Answer> Element::markerAttribute(std::string_view name) const {
  if (!markers_ || name != "AXSelectedTextMarkerRange") return std::nullopt;
  auto store = markers_->store();
  // A failure with kAXErrorNoValue still counts as supported, so attributeNames() lists the name.
  // An empty optional would end as unsupported and drop it.
  if (!store || markers_->rendering()) return Answer::failure(kAXErrorNoValue);
  // Marker positions are the selection's store offsets, taken over directly and clamped to the
  // marker text.
  auto sel = clampTo(store->selection_, static_cast<CFIndex>(markers_->text().size()));
  return Answer::of(Value(
      MA::range(MA::marker(markers_->domain(), sel.location), MA::marker(markers_->domain(), sel.end()))));
}

std::optional<Answer> Element::treeAttribute(std::string_view name) const {
  auto app = app_.lock();
  if (name == "AXChildren") {
    ax::Array list;
    for (auto& c : children_) list.emplace_back(c->handle());
    return Answer::of(Value(std::move(list)));
  }
  if (name == "AXParent") {
    if (auto p = parent_.lock()) return Answer::of(Value(p->handle()));
    // An element without a parent, such as the root, ends up reporting AXParent as unsupported.
    return std::nullopt;
  }
  if (frame_ && name == "AXPosition") return Answer::of(Value(frame_->origin));
  if (frame_ && name == "AXSize") return Answer::of(Value(frame_->size));
  if (name == "AXFocused") return Answer::of(Value(app && app->focused().get() == this));
  if (name == "AXWindow" || name == "AXTopLevelUIElement") {
    // The walk starts at the parent, so a window does not report itself as its own window.
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
      if (p->role() == "AXWindow") return Answer::of(Value(p->handle()));
    return std::nullopt;
  }
  // The names below belong to the application element alone. On it, missing focus is
  // kAXErrorNoValue; on other elements the same names are unsupported unless a hook or stored
  // value supplies them.
  if (app && app->root_.get() == this) {
    if (name == "AXFocusedUIElement") {
      if (auto f = app->focused()) return Answer::of(Value(f->handle()));
      return Answer::failure(kAXErrorNoValue);
    }
    if (name == "AXFocusedWindow") {
      if (auto w = app->focusedWindow()) return Answer::of(Value(w->handle()));
      return Answer::failure(kAXErrorNoValue);
    }
    if (name == "AXWindows") {
      ax::Array list;
      for (auto& c : children_)
        if (c->role() == "AXWindow") list.emplace_back(c->handle());
      return Answer::of(Value(std::move(list)));
    }
  }
  return std::nullopt;
}

Answer Element::copyAttribute(std::string_view name) const {
  // A hook that returns nothing lets the normal lookup continue, so it can override single names.
  if (getHook_)
    if (auto a = getHook_(name)) return *a;
  // Stored values hide derived ones: after set("AXValue", ...), reads return that value and not
  // the text view's.
  for (auto& [k, v] : attributes_)
    if (k == name) return Answer::of(v);
  if (auto a = textAttribute(name)) return *a;
  if (auto a = markerAttribute(name)) return *a;
  if (auto a = treeAttribute(name)) return *a;
  return Answer::failure(kAXErrorAttributeUnsupported);
}

// --- Parameterized attributes -------------------------------------------------------------------

std::optional<Answer> Element::indexParameterized(std::string_view name, const Value& p) const {
  if (!text_) return std::nullopt;
  auto seg = *segment();
  auto& store = *text_->store;
  CFIndex n = static_cast<CFIndex>(store.text_.size());
  // What index requests may address: the whole store for a page, else the segment.
  CFRange reach = text_->sharedIndices ? CFRange{0, n} : seg;
  if (name == "AXStringForRange" || name == "AXBoundsForRange" || name == "AXAttributedStringForRange") {
    auto r = p.range();
    if (!r || r->location < 0 || r->length < 0) return Answer::failure(kAXErrorIllegalArgument);
    // Out-of-range requests are refused, not trimmed. With a segment {100, 20} and its own
    // numbering, {5, 10} maps to {105, 10} and passes, while {15, 10} would end at 125, past 120,
    // and fails.
    CFRange s{toStore(r->location), r->length};
    if (s.location < reach.location || s.end() > reach.end()) return Answer::failure(kAXErrorIllegalArgument);
    if (name == "AXStringForRange")
      return Answer::of(Value(
          store.text_.substr(static_cast<std::size_t>(s.location), static_cast<std::size_t>(s.length))));
    if (name == "AXBoundsForRange") {
      auto box = boxOfStoreRange(s);
      if (!box) return Answer::failure(kAXErrorNoValue);
      // The flip uses the height of the first screen: at 900, a box from y 100 to 120 is reported
      // at y 780. This element's layout_ picks the convention even when a layout host supplied the
      // box.
      if (layout_.reports == Layout::Reports::bottomLeft) {
        auto screens = appkit::Screen::screens();
        double h = screens.empty() ? 0 : screens.front().frame.height();
        box = foundation::CGRectMake(box->minX(), h - box->maxY(), box->width(), box->height());
      } else if (layout_.reports == Layout::Reports::elementRelative && frame_) {
        box = box->offsetBy(-frame_->origin.x, -frame_->origin.y);
      }
      return Answer::of(Value(*box));
    }
    ax::AttributedString out;
    out.string = store.text_.substr(static_cast<std::size_t>(s.location), static_cast<std::size_t>(s.length));
    // Cutting at each style edge inside the range yields pieces of constant style. For {10, 10}
    // and a style {12, 3} the cuts are 10, 12, 15 and 20, giving runs {0, 2}, {2, 3} and {5, 5}
    // relative to the returned string.
    std::vector<CFIndex> cuts{s.location, s.end()};
    for (auto& st : store.styles_)
      for (CFIndex c : {st.range.location, st.range.end()})
        if (c > s.location && c < s.end()) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end());
    // Styles often share edges, and repeats would make zero-length runs. An empty range collapses
    // to one cut and so has no runs.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      ax::AttributedString::Run run{{cuts[k] - s.location, cuts[k + 1] - cuts[k]}, {}};
      for (auto& st : store.styles_)
        if (st.range.location <= cuts[k] && st.range.end() >= cuts[k + 1])
          for (auto& kv : st.attributes) run.attributes.push_back(kv);
      out.runs.push_back(std::move(run));
    }
    return Answer::of(Value(std::move(out)));
  }
  if (name == "AXLineForIndex" || name == "AXRangeForLine") {
    auto i = p.integer();
    if (!i) return Answer::failure(kAXErrorIllegalArgument);
    auto shown = shownText();
    auto lines = layoutLines(shown, layout_.columns);
    if (name == "AXLineForIndex") {
      // Both numberings come down to an offset in the shown text: with a segment at 100, own index
      // 5 and shared index 105 both give 5. An offset equal to the length is allowed, for a caret
      // at the end.
      CFIndex rel = toStore(*i) - seg.location;
      if (rel < 0 || rel > seg.length) return Answer::failure(kAXErrorIllegalArgument);
      return Answer::of(Value(static_cast<std::int64_t>(lineIndexAt(lines, rel))));
    }
    if (*i < 0 || *i >= static_cast<std::int64_t>(lines.size()))
      return Answer::failure(kAXErrorIllegalArgument);
    auto line = lines[static_cast<std::size_t>(*i)];
    // The line starts relative to the shown text, so the segment start is added before converting
    // back to the caller's numbering.
    return Answer::of(Value(CFRange{fromStore(line.location + seg.location), line.length}));
  }
  return std::nullopt;
}

std::optional<Answer> Element::markerParameterized(std::string_view name, const Value& p) const {
  if (!markers_) return std::nullopt;
  auto known = std::find(std::begin(kMarkerParameterized), std::end(kMarkerParameterized), name);
  // Names outside the table go on to the index handler. From here on the method gives a definite
  // answer, even if it is an error.
  if (known == std::end(kMarkerParameterized)) return std::nullopt;
  auto domain = markers_->domain();
  auto text = markers_->text();
  CFIndex n = static_cast<CFIndex>(text.size());
  auto mine = [&](const ax::TextMarker& m) { return MA::domain(m) == domain; };
  // A marker may have been made when the text was longer, so its position is clamped before it
  // indexes the text.
  auto pos = [&](const ax::TextMarker& m) { return std::clamp<CFIndex>(MA::position(m), 0, n); };
  auto marker = [&](CFIndex at) { return MA::marker(domain, at); };

  if (name == "AXTextMarkerRangeForUIElement") {
    auto e = p.element();
    if (!e) return Answer::failure(kAXErrorIllegalArgument);
    auto app = app_.lock();
    auto other = app ? app->element(ax::detail::ElementAccess::id(*e)) : nullptr;
    // The pid must be compared as well, because each application numbers its elements from 1 and a
    // foreign element can carry the same id. Both elements must also answer from the same
    // MarkerText object.
    if (!other || ax::detail::ElementAccess::pid(*e) != pid_ || other->markers_ != markers_)
      return Answer::failure(kAXErrorNoValue);
    auto span = other->markerSpan();
    return Answer::of(Value(MA::range(marker(span.location), marker(span.end()))));
  }
  if (name == "AXTextMarkerRangeForUnorderedTextMarkers" || name == "AXTextMarkerRangeForTextMarkers") {
    auto pair = markerPair(p);
    if (!pair || !mine(pair->first) || !mine(pair->second)) return Answer::failure(kAXErrorIllegalArgument);
    auto [a, b] = *pair;
    // Only the unordered form sorts its markers. The other keeps the given order, so its range can
    // run backwards; the string request then returns empty text.
    if (name == "AXTextMarkerRangeForUnorderedTextMarkers" && pos(b) < pos(a)) std::swap(a, b);
    return Answer::of(Value(MA::range(a, b)));
  }
  if (name == "AXTextMarkerForIndex") {
    auto i = p.integer();
    if (!i) return Answer::failure(kAXErrorIllegalArgument);
    // indexBase() shifts external indexes against positions, and AXIndexForTextMarker adds it
    // back. With a base of 1, index 4 is position 3. Position n, the end of the text, is valid.
    CFIndex at = *i - markers_->indexBase();
    if (at < 0 || at > n) return Answer::failure(kAXErrorNoValue);
    return Answer::of(Value(marker(at)));
  }
  // The parameter's type splits the remaining names: a range sent with a single-marker name is
  // refused at the end of this block, and a marker sent with a range name at the end of the
  // method.
  if (auto r = p.textMarkerRange()) {
    auto a = MA::start(*r), b = MA::end(*r);
    if (!mine(a) || !mine(b)) return Answer::failure(kAXErrorIllegalArgument);
    if (name == "AXStringForTextMarkerRange") {
      // Returning early matters for a reversed range: its negative length would turn into a huge
      // size_t in substr.
      if (pos(b) <= pos(a)) return Answer::of(Value(std::u16string()));
      return Answer::of(
          Value(text.substr(static_cast<std::size_t>(pos(a)), static_cast<std::size_t>(pos(b) - pos(a)))));
    }
    if (name == "AXStartTextMarkerForTextMarkerRange") return Answer::of(Value(a));
    if (name == "AXEndTextMarkerForTextMarkerRange") return Answer::of(Value(b));
    if (name == "AXBoundsForTextMarkerRange") {
      auto host = markers_->layoutElement();
      // Boxes use the frame and layout of the markers' layout element when there is one, so
      // elements sharing markers get the same geometry.
      const Element* shower = host ? host.get() : this;
      if (!shower->frame_) return Answer::failure(kAXErrorNoValue);
      // Unlike the string request, a reversed range is put in order here and still gets a box.
      CFIndex s = std::min(pos(a), pos(b)), e = std::max(pos(a), pos(b));
      auto box = layoutBox(text, shower->layout_, *shower->frame_, {s, e - s});
      if (!box) return Answer::failure(kAXErrorNoValue);
      return Answer::of(Value(*box));
    }
    return Answer::failure(kAXErrorIllegalArgument);
  }
  auto m = p.textMarker();
  if (!m || !mine(*m)) return Answer::failure(kAXErrorIllegalArgument);
  CFIndex at = pos(*m);
  if (name == "AXIndexForTextMarker") return Answer::of(Value(std::int64_t{markers_->indexBase() + at}));
  if (name == "AXNextTextMarkerForTextMarker") {
    if (at >= n) return Answer::failure(kAXErrorNoValue);
    CFIndex next = at + 1;
    // A surrogate pair is stepped over as one character. In "a", a pair and "b", the marker after
    // 1 is 3, and going back from 3 leads to 1. The bound on next comes first so text isn't read
    // past its end.
    if (next < n && foundation::isHighSurrogate(text[at]) && foundation::isLowSurrogate(text[next])) ++next;
    return Answer::of(Value(marker(next)));
  }
  if (name == "AXPreviousTextMarkerForTextMarker") {
    if (at <= 0) return Answer::failure(kAXErrorNoValue);
    CFIndex prev = at - 1;
    if (prev > 0 && foundation::isLowSurrogate(text[prev]) && foundation::isHighSurrogate(text[prev - 1]))
      --prev;
    return Answer::of(Value(marker(prev)));
  }
  // Line requests wrap at this element's own column count, even if another element lays out the
  // boxes.
  auto lines = layoutLines(text, layout_.columns);
  if (name == "AXNextLineEndTextMarkerForTextMarker") {
    if (at >= n) return Answer::failure(kAXErrorNoValue);
    // The end of a line is the place before its break; from there the next line's end.
    for (auto& line : lines) {
      CFIndex end = line.end();
      // Trailing breaks are stripped, stopping at the line's start for a blank line. If "ab\ncd"
      // is laid out as two lines, the ends are 2 and 5.
      while (end > line.location && (text[end - 1] == u'\n' || text[end - 1] == u'\r' ||
                                     text[end - 1] == 0x2028 || text[end - 1] == 0x2029))
        --end;
      // The end must be strictly greater, or a marker already at a line end would stay put: from 0
      // the answer is 2, from 2 it is 5.
      if (end > at) return Answer::of(Value(marker(end)));
    }
    // Reached when nothing but breaks follows the marker; the end of the text is then the answer.
    return Answer::of(Value(marker(n)));
  }
  if (name == "AXLineTextMarkerRangeForTextMarker") {
    auto line = lines[lineIndexAt(lines, at)];
    // The range runs to the layout's line end, without the stripping done for line ends above.
    return Answer::of(Value(MA::range(marker(line.location), marker(line.end()))));
  }
  return Answer::failure(kAXErrorIllegalArgument);
}

Answer Element::copyParameterized(std::string_view name, const Value& parameter) const {
  if (paramHook_)
    if (auto a = paramHook_(name, parameter)) return *a;
  if (auto a = markerParameterized(name, parameter)) return *a;
  if (auto a = indexParameterized(name, parameter)) return *a;
  return Answer::failure(kAXErrorParameterizedAttributeUnsupported);
}

// --- Writing ----------------------------------------------------------------------------------------

std::pair<AXError, bool> Element::settable(std::string_view name) const {
  // An explicit mark wins, even for a name the element could not otherwise answer.
  if (settable_.count(name)) return {kAXErrorSuccess, true};
  if (text_ && text_->editable) {
    if (name == "AXValue" && text_->exposeValue) return {kAXErrorSuccess, true};
    if ((name == "AXSelectedText" || name == "AXSelectedTextRange") && text_->selectable)
      return {kAXErrorSuccess, true};
  }
  if (markers_ && name == "AXSelectedTextMarkerRange" && text_ && text_->editable)
    return {kAXErrorSuccess, true};
  // A trial read tells unknown names from read-only ones. Other failures, such as kAXErrorNoValue,
  // mean the attribute exists but can't be written. The read also runs the get hook.
  if (copyAttribute(name).error == kAXErrorAttributeUnsupported) return {kAXErrorAttributeUnsupported, false};
  return {kAXErrorSuccess, false};
}

AXError Element::setAttribute(std::string_view name, const Value& value) {
  // The hook comes before the settable check, so it can accept or refuse writes to names that are
  // otherwise read-only.
  if (setHook_)
    if (auto e = setHook_(name, value)) return *e;
  auto [err, ok] = settable(name);
  if (err != kAXErrorSuccess) return err;
  if (!ok) return kAXErrorAttributeUnsupported;
  if (settable_.count(name)) {
    if (name == "AXFocused") {
      // Writing true moves the application's focus and so posts its notifications; false or a
      // non-boolean leaves the focus where it is.
      if (auto app = app_.lock(); app && value.boolean().value_or(false)) app->setFocused(shared_from_this());
    }
    set(std::string(name), value);
    return kAXErrorSuccess;
  }
  // Past this point settable() has approved a name outside settable_, which for the names below
  // requires an editable text view. That is why store and segment() are used unchecked.
  auto store = text_ ? text_->store : nullptr;
  if (name == "AXValue") {
    auto s = value.string();
    if (!s) return kAXErrorIllegalArgument;
    // Only the segment is replaced, so text that other elements show from the same store stays.
    store->replace(*segment(), *s);
    return kAXErrorSuccess;
  }
  if (name == "AXSelectedText") {
    auto s = value.string();
    if (!s) return kAXErrorIllegalArgument;
    // The store's selection is replaced wherever it lies, not just within this segment; the clamp
    // covers a selection left over from longer text.
    store->replace(clampTo(store->selection(), store->length()), *s);
    return kAXErrorSuccess;
  }
  if (name == "AXSelectedTextRange") {
    auto r = value.range();
    if (!r) return kAXErrorIllegalArgument;
    // The index is translated to a store offset but not checked against the segment.
    store->setSelection({toStore(r->location), r->length});
    return kAXErrorSuccess;
  }
  if (name == "AXSelectedTextMarkerRange") {
    auto r = value.textMarkerRange();
    if (!r || MA::domain(MA::start(*r)) != markers_->domain() || markers_->rendering())
      return kAXErrorIllegalArgument;
    CFIndex a = MA::position(MA::start(*r)), b = MA::position(MA::end(*r));
    // The ends are put in order first: a start of 9 and an end of 4 select {4, 5}.
    markers_->store()->setSelection({std::min(a, b), std::abs(b - a)});
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

AXError Element::performAction(std::string_view name) {
  std::function<AXError()> handler;
  bool found = false;
  for (auto& [k, h] : actions_)
    if (k == name) {
      // Working on a copy lets the handler add actions to this element without invalidating the
      // function being run.
      handler = h;
      found = true;
      break;
    }
  if (!found) return ax::kAXErrorActionUnsupported;
  bool counted = false;
  // The count goes up before the handler runs, so failed runs are included and the handler can see
  // its own. Unsupported names are not counted.
  for (auto& [k, n] : actionCounts_)
    if (k == name) {
      ++n;
      counted = true;
    }
  if (!counted) actionCounts_.emplace_back(std::string(name), 1);
  // An action added without a handler succeeds and is merely counted.
  return handler ? handler() : kAXErrorSuccess;
}

std::vector<std::string> Element::attributeNames() const {
  std::vector<std::string> names;
  for (auto& [k, v] : attributes_) names.push_back(k);
  auto add = [&](std::string_view n) {
    // Checking for duplicates first avoids listing a stored name twice and saves the trial read.
    // The error test keeps names whose value is absent at the moment.
    if (std::find(names.begin(), names.end(), n) == names.end() &&
        copyAttribute(n).error != kAXErrorAttributeUnsupported)
      names.emplace_back(n);
  };
  for (auto n : {"AXChildren", "AXParent", "AXPosition", "AXSize", "AXFocused", "AXWindow"}) add(n);
  for (auto n : kTextAttributes) add(n);
  if (markers_) add("AXSelectedTextMarkerRange");
  return names;
}

std::vector<std::string> Element::parameterizedNames() const {
  std::vector<std::string> names;
  // These names depend only on whether text or markers are attached. They are not probed, and
  // names served by the parameter hook alone do not appear.
  if (text_)
    for (auto n : kIndexParameterized) names.emplace_back(n);
  if (markers_)
    for (auto n : kMarkerParameterized) names.emplace_back(n);
  return names;
}

std::vector<std::string> Element::actionNames() const {
  std::vector<std::string> names;
  for (auto& [k, h] : actions_) names.push_back(k);
  return names;
}

}  // namespace platform::sim
