// The checker's document questions answered by the field itself.
#include "overlays/EveryAppCheckerFields.h"

namespace tessaly {

namespace {

// Stateless adapter: each call is answered from its arguments alone, so one instance can serve
// several checkers at once. Most members forward unchanged; the tier verdict, the parts and the
// table size are converted to the interface's own types.
class LiveFields final : public EveryAppCheckerFields {
 public:
  bool isPaged(FocusedField& field) override { return field.isPaged(); }
  std::optional<AXUIElement> pageElement(FocusedField& field) override { return field.pageElement(); }
  std::optional<CGRect> viewport(FocusedField& field) override { return field.viewport(); }
  std::vector<AXUIElement> documentBodies(FocusedField& field) override { return field.documentBodies(); }
  AXUIElement badgeElement(FocusedField& field) override { return field.badgeElement(); }
  std::optional<CGRect> visibleBadgeFrame(FocusedField& field) override { return field.visibleBadgeFrame(); }
  // Any tier other than positions counts as unusable, so a tier added later is refused until it is
  // named here.
  bool positionsUsable(FocusedField& field) override { return checkTier(field).tier == FieldTier::positions; }
  std::vector<CheckerPart> parts(const AXUIElement& page, CGRect view, std::int64_t limit,
                                 std::vector<AXUIElement>& tables) override {
    std::vector<CheckerPart> out;
    for (auto& part : FocusedField::parts(page, view, limit, tables))
      out.push_back(CheckerPart{part.element, part.box, part.comment});
    return out;
  }
  // Rows come first: 3 rows by 5 columns gives {3, 5}. Both halves have the same type, so a swap
  // would still compile.
  std::pair<std::int64_t, std::int64_t> tableSize(const AXUIElement& table) override {
    auto size = FocusedField::tableSize(table);
    return {size.rows, size.columns};
  }
  WriteResult replace(FocusedField& field, CFRange range, const std::optional<std::u16string>& expected,
                      const std::u16string& with, const FocusedField::Surroundings& around) override {
    return field.replace(range, expected, with, around);
  }
};

}  // namespace

std::shared_ptr<EveryAppCheckerFields> EveryAppCheckerFields::live() {
  // Built on the first call, once even if threads race; later callers share it.
  static const std::shared_ptr<EveryAppCheckerFields> shared = std::make_shared<LiveFields>();
  return shared;
}

}  // namespace tessaly
