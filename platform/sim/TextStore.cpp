/*
 * Holds a text that several elements may show, together with its selection and styles, and keeps
 * their ranges in step when the text is edited. Edits work under simMutex and leave the lock's
 * scope before notify tells the desktop about the showing elements. MarkerText reads the same
 * store, or a fixed rendering that stands in for its text. Elements and desktop are held weakly,
 * so a store keeps neither alive.
 */
#include "platform/sim/TextStore.h"

#include <algorithm>
#include <mutex>

#include "platform/sim/Desktop.h"
#include "platform/sim/TextLayout.h"

namespace platform::sim {

namespace {

// The location is clamped first and the length to what is left: {4, 10} in a text of 6 becomes {4,
// 2}, and {9, 3} becomes {6, 0}.
CFRange clampRange(CFRange r, CFIndex n) {
  CFIndex loc = std::clamp<CFIndex>(r.location, 0, n);
  CFIndex len = std::clamp<CFIndex>(r.length, 0, n - loc);
  return {loc, len};
}

}  // namespace

TextStore::TextStore(std::weak_ptr<Desktop> desktop, std::uint64_t id, std::u16string text)
    : desktop_(std::move(desktop)), id_(id), text_(std::move(text)) {}

std::u16string TextStore::text() const {
  std::lock_guard lock(simMutex());
  return text_;
}

CFIndex TextStore::length() const {
  std::lock_guard lock(simMutex());
  return static_cast<CFIndex>(text_.size());
}

void TextStore::setText(std::u16string text) {
  {
    std::lock_guard lock(simMutex());
    text_ = std::move(text);
    CFIndex n = static_cast<CFIndex>(text_.size());
    selection_ = clampRange(selection_, n);
    for (auto& weak : elements_)
      if (auto e = weak.lock())
        if (e->text_ && e->text_->segment) e->text_->segment = clampRange(*e->text_->segment, n);
  }
  notify(true, true);
}

bool TextStore::replace(CFRange range, const std::u16string& replacement) {
  {
    std::lock_guard lock(simMutex());
    CFIndex n = static_cast<CFIndex>(text_.size());
    // A range outside the text is refused before anything changes, and no notification goes out.
    if (range.location < 0 || range.length < 0 || range.end() > n) return false;
    CFIndex a = range.location, b = range.end(), m = static_cast<CFIndex>(replacement.size());
    // With 1 character put over {2, 4}, delta is -3: a start at 4 lay inside the replaced range
    // and goes to 3, while one at 8 goes to 5.
    CFIndex delta = m - (b - a);
    text_.replace(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a), replacement);
    // Segments move with the edit: an end at the insertion point stays (the text goes to the
    // segment that starts there), except at the very end of the text.
    auto mapStart = [&](CFIndex s) { return s <= a ? s : s >= b ? s + delta : a + m; };
    // Inserting 2 characters at 3 in a text of 5 leaves segment {0, 3} alone and turns {3, 2} into
    // {3, 4}; at 5, the text's end, the last segment takes them.
    auto mapEnd = [&](CFIndex e) {
      if (e < a) return e;
      if (e == a && a == b) return e == n ? e + m : e;
      return e >= b ? e + delta : a + m;
    };
    for (auto& weak : elements_)
      if (auto e = weak.lock())
        if (e->text_ && e->text_->segment) {
          auto& seg = *e->text_->segment;
          CFIndex s = mapStart(seg.location), t = std::max(mapStart(seg.location), mapEnd(seg.end()));
          seg = {s, t - s};
        }
    for (auto& style : styles_) {
      CFIndex s = mapStart(style.range.location), t = std::max(s, mapEnd(style.range.end()));
      style.range = {s, t - s};
    }
    selection_ = {a + m, 0};
  }
  notify(true, true);
  return true;
}

CFRange TextStore::selection() const {
  std::lock_guard lock(simMutex());
  return selection_;
}

void TextStore::setSelection(CFRange range) {
  bool changed;
  {
    std::lock_guard lock(simMutex());
    auto r = clampRange(range, static_cast<CFIndex>(text_.size()));
    changed = !(r == selection_);
    selection_ = r;
  }
  // Setting the same range again posts nothing, unlike setText and replace, which post even when
  // the text stays equal.
  if (changed) notify(false, true);
}

void TextStore::addStyle(CFRange range, ax::Dictionary attributes) {
  std::lock_guard lock(simMutex());
  styles_.push_back({range, std::move(attributes)});
}

std::vector<TextStore::Style> TextStore::styles() const {
  std::lock_guard lock(simMutex());
  return styles_;
}

std::vector<std::shared_ptr<Element>> TextStore::elements() const {
  std::lock_guard lock(simMutex());
  std::vector<std::shared_ptr<Element>> out;
  for (auto& weak : elements_)
    if (auto e = weak.lock()) out.push_back(e);
  return out;
}

void TextStore::notify(bool value, bool selection) {
  auto desktop = desktop_.lock();
  if (!desktop) return;
  // elements() returns a copy with strong references, so the elements stay alive through the loop.
  for (auto& e : elements()) {
    if (value) desktop->post(e, "AXValueChanged");
    if (selection) desktop->post(e, "AXSelectedTextChanged");
  }
}

MarkerText::MarkerText(std::uint64_t domain, std::shared_ptr<TextStore> store)
    : domain_(domain), store_(std::move(store)) {}

std::u16string MarkerText::text() const {
  std::lock_guard lock(simMutex());
  // An empty rendering still counts as one; without rendering or store the text is empty.
  if (rendering_) return *rendering_;
  return store_ ? store_->text() : std::u16string();
}

void MarkerText::setRendering(std::optional<std::u16string> rendering) {
  std::lock_guard lock(simMutex());
  rendering_ = std::move(rendering);
}

void MarkerText::setIndexBase(std::int64_t base) {
  std::lock_guard lock(simMutex());
  indexBase_ = base;
}

void MarkerText::setLayoutElement(const std::shared_ptr<Element>& element) {
  std::lock_guard lock(simMutex());
  layoutElement_ = element;
}

}  // namespace platform::sim
