#pragma once
// One user-interface element of a simulated application: a role, plain attributes, children,
// an optional frame, and optionally the text it shows (a segment of a TextStore) and the text
// markers it answers (a MarkerText). Everything the Accessibility layer asks is answered from
// here; hooks let a test or a later behaviour change answers without new machinery.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ax/AXError.h"
#include "platform/ax/AXValue.h"
#include "platform/foundation/Geometry.h"

namespace platform::sim {

using ax::AXError;
using ax::Value;
using foundation::CFIndex;
using foundation::CFRange;
using foundation::CGPoint;
using foundation::CGRect;

class Application;
class TextStore;
class MarkerText;

// A monospace layout: every character one cell wide (a surrogate pair counts as one), lines
// end at line feeds, carriage returns, U+2028, U+2029, and after `columns` cells when it is
// above 0. Boxes are placed from the element's frame origin plus the inset, less the scroll.
// `reports` says in which system the element reports index-based boxes ("AXBoundsForRange"):
// Accessibility screen coordinates, or, as some applications do, with the origin at the bottom
// left of the first screen, or relative to the element's own position.
struct Layout {
  enum class Reports { screen, bottomLeft, elementRelative };
  double charWidth = 8;
  double lineHeight = 16;
  CGPoint inset{4, 4};
  CFIndex columns = 0;
  CGPoint scroll{0, 0};
  Reports reports = Reports::screen;
};

// The answer of one request as the element gives it.
struct Answer {
  AXError error = ax::kAXErrorSuccess;
  std::optional<Value> value;
  static Answer failure(AXError e) { return Answer{e, std::nullopt}; }
  static Answer of(Value v) { return Answer{ax::kAXErrorSuccess, std::move(v)}; }
  static Answer none() { return Answer{ax::kAXErrorSuccess, std::nullopt}; }
};

class Element : public std::enable_shared_from_this<Element> {
 public:
  std::uint64_t id() const { return id_; }
  std::int32_t pid() const { return pid_; }
  std::shared_ptr<Application> application() const;
  // The handle the Accessibility layer gives out for this element.
  ax::AXUIElement handle() const;

  std::string role() const;
  void setRole(std::string role);
  void setSubrole(std::string subrole);

  // Plain attributes, in the order first set (the order of the attribute names).
  void set(std::string name, Value value);
  void remove(std::string_view name);
  std::optional<Value> get(std::string_view name) const;
  void setSettable(std::string name, bool settable = true);
  bool isSettable(std::string_view name) const;
  // An action; the handler runs on the requesting thread (the default just counts).
  void addAction(std::string name, std::function<AXError()> handler = nullptr);
  std::int64_t actionCount(std::string_view name) const;

  // Tree.
  std::shared_ptr<Element> addChild(const std::shared_ptr<Element>& child);
  std::shared_ptr<Element> makeChild(std::string role);
  void removeChild(const std::shared_ptr<Element>& child);
  std::vector<std::shared_ptr<Element>> children() const;
  std::shared_ptr<Element> parent() const { return parent_.lock(); }

  // Geometry.
  void setFrame(std::optional<CGRect> frame);
  std::optional<CGRect> frame() const;
  void setLayout(Layout layout);
  Layout layout() const;

  // Text shown by the element: `segment` of the store (the whole text when absent). With
  // `sharedIndices`, index-based requests count in units of the whole store and the element
  // reports AXSharedCharacterRange (a page of a document); otherwise they count from the
  // segment's start. Without `exposeValue` the element has no AXValue. With `editable`,
  // AXValue, AXSelectedText and AXSelectedTextRange are settable. `layoutHost`, when given,
  // places the element's characters where that element shows them (a static text inside a
  // field).
  struct TextView {
    std::shared_ptr<TextStore> store;
    std::optional<CFRange> segment;
    bool sharedIndices = false;
    bool exposeValue = true;
    bool editable = true;
    bool selectable = true;  // has AXSelectedTextRange and AXSelectedText
    std::weak_ptr<Element> layoutHost;
  };
  void showText(TextView view);
  std::optional<TextView> textView() const;
  // The segment of the store this element shows, in store units.
  std::optional<CFRange> segment() const;
  std::u16string shownText() const;

  // Text markers answered by the element: `span` of the marker text (the whole when absent).
  void answerMarkers(std::shared_ptr<MarkerText> markers, std::optional<CFRange> span = std::nullopt);
  std::shared_ptr<MarkerText> markerText() const;
  CFRange markerSpan() const;

  // Hooks, consulted before the built-in answers; returning nothing falls through to them.
  using GetHook = std::function<std::optional<Answer>(std::string_view attribute)>;
  using ParamHook = std::function<std::optional<Answer>(std::string_view attribute, const Value& parameter)>;
  using SetHook = std::function<std::optional<AXError>(std::string_view attribute, const Value& value)>;
  void setGetHook(GetHook hook);
  void setParamHook(ParamHook hook);
  void setSetHook(SetHook hook);

  // Requests (the Accessibility layer's entry points; the caller holds the desktop lock).
  Answer copyAttribute(std::string_view name) const;
  Answer copyParameterized(std::string_view name, const Value& parameter) const;
  AXError setAttribute(std::string_view name, const Value& value);
  std::pair<AXError, bool> settable(std::string_view name) const;
  AXError performAction(std::string_view name);
  std::vector<std::string> attributeNames() const;
  std::vector<std::string> parameterizedNames() const;
  std::vector<std::string> actionNames() const;

  // Box of a range of the shown text (store units relative to what index requests use), from
  // the monospace layout; a caret gives a box 0 wide.
  std::optional<CGRect> boxOfStoreRange(CFRange storeRange) const;

  Element(std::weak_ptr<Application> app, std::int32_t pid, std::uint64_t id, std::string role);

 private:
  friend class Application;
  friend class TextStore;
  std::weak_ptr<Application> app_;
  std::int32_t pid_;
  std::uint64_t id_;
  std::weak_ptr<Element> parent_;
  std::vector<std::shared_ptr<Element>> children_;
  std::vector<std::pair<std::string, Value>> attributes_;
  std::set<std::string, std::less<>> settable_;
  std::vector<std::pair<std::string, std::function<AXError()>>> actions_;
  std::vector<std::pair<std::string, std::int64_t>> actionCounts_;
  std::optional<CGRect> frame_;
  Layout layout_;
  std::optional<TextView> text_;
  std::shared_ptr<MarkerText> markers_;
  std::optional<CFRange> markerSpan_;
  GetHook getHook_;
  ParamHook paramHook_;
  SetHook setHook_;

  std::optional<Answer> textAttribute(std::string_view name) const;
  std::optional<Answer> markerAttribute(std::string_view name) const;
  std::optional<Answer> treeAttribute(std::string_view name) const;
  std::optional<Answer> indexParameterized(std::string_view name, const Value& parameter) const;
  std::optional<Answer> markerParameterized(std::string_view name, const Value& parameter) const;
  // Store offset of an index of index-based requests, and back.
  CFIndex toStore(CFIndex index) const;
  CFIndex fromStore(CFIndex offset) const;
};

}  // namespace platform::sim
