#pragma once
// What the checker asks of a field beyond its text and selection: where the field sits in a
// document (its page, the document's bodies, the visible region, the element that carries its
// badge), the cells and comments of a page, the size of a table, whether marks can be drawn on
// a comment, and writing a fix back.
//
// These questions walk the other application's element tree in ways that differ from one
// application to the next; the checker asks them through this one interface so that a test can
// lay out a document's structure directly and the checker's own rules can be seen in isolation.
// live() answers with FocusedField's own members.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "every-app/FocusedField.h"
#include "platform/ax/AXUIElement.h"
#include "platform/foundation/Geometry.h"

namespace tessaly {

// A text area of a table cell or of a comment thread on a page, and the element its badge is
// placed against.
struct CheckerPart {
  AXUIElement element;
  AXUIElement box;
  bool comment = false;
};

class EveryAppCheckerFields {
 public:
  virtual ~EveryAppCheckerFields() = default;

  // The field's text is shared by several page elements.
  virtual bool isPaged(FocusedField& field) = 0;
  // The page that holds the field (paged documents and Word), if any.
  virtual std::optional<AXUIElement> pageElement(FocusedField& field) = 0;
  // The visible region of the field's document, if it has one.
  virtual std::optional<CGRect> viewport(FocusedField& field) = 0;
  // The text bodies of the field's document; empty when it belongs to none.
  virtual std::vector<AXUIElement> documentBodies(FocusedField& field) = 0;
  // The element that carries the field's badge.
  virtual AXUIElement badgeElement(FocusedField& field) = 0;
  // The visible part of that element's frame.
  virtual std::optional<CGRect> visibleBadgeFrame(FocusedField& field) = 0;
  // Whether text and character boxes of the field are usable (the tier check's verdict; it may
  // choose the field's box correction on the way).
  virtual bool positionsUsable(FocusedField& field) = 0;
  // The cells and comments of a page that show in `view`, at most `limit`; `tables` is
  // replaced by the tables the walk met.
  virtual std::vector<CheckerPart> parts(const AXUIElement& page, CGRect view, std::int64_t limit,
                                         std::vector<AXUIElement>& tables) = 0;
  // (rows, columns) of a table.
  virtual std::pair<std::int64_t, std::int64_t> tableSize(const AXUIElement& table) = 0;
  // Writes `with` over `range` when the range still holds `expected` (no check when absent) and
  // the text around it is still `around`.
  virtual WriteResult replace(FocusedField& field, CFRange range,
                              const std::optional<std::u16string>& expected, const std::u16string& with,
                              const FocusedField::Surroundings& around) = 0;

  // FocusedField's own answers.
  static std::shared_ptr<EveryAppCheckerFields> live();
};

}  // namespace tessaly
