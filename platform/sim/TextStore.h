#pragma once
// Text of a simulated application: one store may be shown by several elements (the pages of a
// document, the static texts of a rich field), each showing a segment of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax/AXValue.h"
#include "platform/foundation/Geometry.h"

namespace platform::sim {

using foundation::CFIndex;
using foundation::CFRange;

class Element;
class Desktop;

class TextStore : public std::enable_shared_from_this<TextStore> {
 public:
  std::u16string text() const;
  CFIndex length() const;
  // Replaces the text wholesale; selection and segments are clamped. Posts AXValueChanged.
  void setText(std::u16string text);
  // Replaces a range (clamped to the text). Segments of showing elements move with the edit;
  // the selection becomes a caret after the inserted text. Posts AXValueChanged (and
  // AXSelectedTextChanged). Returns false for a range outside the text.
  bool replace(CFRange range, const std::u16string& replacement);

  CFRange selection() const;
  // Clamped to the text. Posts AXSelectedTextChanged when it changed.
  void setSelection(CFRange range);

  // Attributes of a stretch of the text (fonts, links, attachments), answered as the runs of
  // AXAttributedStringForRange. Stretches move with edits like segments do.
  struct Style {
    CFRange range;
    ax::Dictionary attributes;
  };
  void addStyle(CFRange range, ax::Dictionary attributes);
  std::vector<Style> styles() const;

  // The elements that show this store, in the order they were bound.
  std::vector<std::shared_ptr<Element>> elements() const;

  std::uint64_t id() const { return id_; }

  // Internal: made by Desktop::makeTextStore.
  TextStore(std::weak_ptr<Desktop> desktop, std::uint64_t id, std::u16string text);

 private:
  friend class Element;
  friend class Desktop;
  std::weak_ptr<Desktop> desktop_;
  std::uint64_t id_;
  std::u16string text_;
  CFRange selection_{0, 0};
  std::vector<std::weak_ptr<Element>> elements_;
  std::vector<Style> styles_;
  void notify(bool value, bool selection);
};

// How an element's text is read through text markers. The marker text is the store's text, or a
// fixed rendering of it that differs in white space, line breaks and object placeholders (as a
// web area's text differs from the value of a field inside it).
class MarkerText : public std::enable_shared_from_this<MarkerText> {
 public:
  std::u16string text() const;
  std::shared_ptr<TextStore> store() const { return store_; }
  const std::optional<std::u16string>& rendering() const { return rendering_; }
  void setRendering(std::optional<std::u16string> rendering);
  // What AXIndexForTextMarker answers for position 0 (a field inside a larger page).
  std::int64_t indexBase() const { return indexBase_; }
  void setIndexBase(std::int64_t base);
  // The element whose frame and layout place the marker text on screen.
  void setLayoutElement(const std::shared_ptr<Element>& element);
  std::shared_ptr<Element> layoutElement() const { return layoutElement_.lock(); }
  std::uint64_t domain() const { return domain_; }

  MarkerText(std::uint64_t domain, std::shared_ptr<TextStore> store);

 private:
  std::uint64_t domain_;
  std::shared_ptr<TextStore> store_;
  std::optional<std::u16string> rendering_;
  std::int64_t indexBase_ = 0;
  std::weak_ptr<Element> layoutElement_;
};

}  // namespace platform::sim
