#pragma once
// An Accessibility element: an opaque handle to a user-interface element of another process.
//
// Copies share one reference (and so one messaging time-out), as retained references do. Two
// handles made separately for the same element are distinct references that still compare
// equal (CFEqual); identity of the handle means nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::ax {

namespace detail {
struct ElementAccess;
}

class AXUIElement {
 public:
  AXUIElement(const AXUIElement&) = default;
  AXUIElement(AXUIElement&&) = default;
  AXUIElement& operator=(const AXUIElement&) = default;
  AXUIElement& operator=(AXUIElement&&) = default;

  // CFEqual: the same element of the same process.
  friend bool operator==(const AXUIElement& a, const AXUIElement& b) {
    return a.ref_->kind == b.ref_->kind && a.ref_->pid == b.ref_->pid && a.ref_->id == b.ref_->id;
  }
  std::size_t hash() const {
    return std::hash<std::uint64_t>()(ref_->id * 1000003u + static_cast<std::uint64_t>(ref_->pid) * 31u +
                                      static_cast<std::uint64_t>(ref_->kind));
  }

 private:
  enum class Kind : std::uint8_t { systemWide, application, element };
  struct Ref {
    Kind kind = Kind::element;
    std::int32_t pid = 0;
    std::uint64_t id = 0;
    // Seconds; 0 means "use the global time-out".
    std::atomic<double> timeout{0};
    // Shared by every handle a backend made for the same element: while one lives, the backend
    // keeps what the id stands for.
    std::shared_ptr<const void> keeper;
  };
  explicit AXUIElement(std::shared_ptr<Ref> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<Ref> ref_;
  friend struct detail::ElementAccess;
};

inline bool CFEqual(const AXUIElement& a, const AXUIElement& b) { return a == b; }

}  // namespace platform::ax

template <>
struct std::hash<platform::ax::AXUIElement> {
  std::size_t operator()(const platform::ax::AXUIElement& e) const { return e.hash(); }
};
