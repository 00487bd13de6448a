// The table behind element handles of the accessibility bus: an object is remembered while a
// handle of it lives, objects nobody holds are swept past a bound, and what belonged to an
// object or a connection that is gone is forgotten. No bus is needed: looking a handle up asks
// nobody.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/atspi/Nodes.h"

namespace {

using platform::atspi::Asking;
using platform::atspi::Call;
using platform::atspi::forgetConnection;
using platform::atspi::forgetObject;
using platform::atspi::handleFor;
using platform::atspi::handleTableSize;
using platform::atspi::Node;
using platform::atspi::nodeFor;

Node object(const std::string& bus, int n, std::int32_t pid = 4242) {
  return Node{bus, "/org/a11y/atspi/accessible/" + std::to_string(n), pid};
}

std::optional<Node> lookUp(const platform::ax::AXUIElement& handle) {
  Call call(1.0, Asking::other);
  return nodeFor(handle, call);
}

TEST(HandleTable, ObjectsNobodyHoldsDoNotPileUp) {
  auto before = handleTableSize();
  // An application that sends events from ever new objects (a log view, a list redrawn).
  for (int i = 0; i < 100000; ++i) handleFor(object(":1.901", i));
  EXPECT_LE(handleTableSize(), before + 8192) << "every object that ever sent an event is kept";
  forgetConnection(":1.901");
}

TEST(HandleTable, HeldHandlesSurviveTheSweepAndCompareEqualToNewOnes) {
  std::vector<platform::ax::AXUIElement> held;
  for (int i = 0; i < 50; ++i) held.push_back(handleFor(object(":1.902", i)));
  for (int i = 50; i < 50000; ++i) handleFor(object(":1.902", i));
  for (int i = 0; i < 50; ++i) {
    auto node = lookUp(held[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(node) << i;
    EXPECT_EQ(node->path, object(":1.902", i).path);
    EXPECT_TRUE(held[static_cast<std::size_t>(i)] == handleFor(object(":1.902", i)));
  }
  // A copy keeps the object as the handle it was copied from does.
  auto copy = held.front();
  held.clear();
  for (int i = 50000; i < 60000; ++i) handleFor(object(":1.902", i));
  EXPECT_TRUE(lookUp(copy));
  forgetConnection(":1.902");
}

TEST(HandleTable, EvenHeldHandlesHaveABound) {
  std::vector<platform::ax::AXUIElement> held;
  for (int i = 0; i < 70000; ++i) held.push_back(handleFor(object(":1.906", i)));
  EXPECT_LE(handleTableSize(), 65536u);
  // The oldest went; the newest are still what they were.
  EXPECT_FALSE(lookUp(held.front()));
  auto newest = lookUp(held.back());
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->path, object(":1.906", 69999).path);
  held.clear();
  forgetConnection(":1.906");
}

TEST(HandleTable, GoneObjectsAndConnectionsAreForgotten) {
  auto kept = handleFor(object(":1.903", 1));
  auto gone = handleFor(object(":1.903", 2));
  auto other = handleFor(object(":1.904", 1, 4343));
  forgetObject(":1.903", object(":1.903", 2).path);
  EXPECT_FALSE(lookUp(gone));
  EXPECT_TRUE(lookUp(kept));
  // Asked again, the object is a new one.
  EXPECT_FALSE(gone == handleFor(object(":1.903", 2)));

  // The application left: none of its objects is known any more, another's still are.
  forgetConnection(":1.903");
  EXPECT_FALSE(lookUp(kept));
  EXPECT_TRUE(lookUp(other));
  // The same paths from a restarted program (another connection) are other objects.
  auto again = handleFor(object(":1.905", 1));
  EXPECT_FALSE(again == kept);
  forgetConnection(":1.904");
  forgetConnection(":1.905");
}

}  // namespace
