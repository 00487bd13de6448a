// Observers: registration answers and delivery on the main queue.
#include <gtest/gtest.h>

#include "platform/ax/AXObserver.h"
#include "platform/ax/Accessibility.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainLoop.h"
#include "platform/sim/Desktop.h"

namespace {

using namespace platform::ax;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
namespace sim = platform::sim;

struct ObserverFixture : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<sim::Application> app = desktop->addApplication("com.example.notes");
  std::shared_ptr<sim::Element> window = app->addWindow(CGRectMake(0, 0, 300, 200));
  std::shared_ptr<sim::TextStore> store = desktop->makeTextStore(u"abc");
  std::shared_ptr<sim::Element> area = [this] {
    auto a = window->makeChild("AXTextArea");
    a->showText({store});
    return a;
  }();
  std::vector<std::string> heard;
  int context = 7;

  AXObserverRef observe() {
    auto made = AXObserverCreate(
        app->pid(), [this](const AXObserverRef&, const AXUIElement& e, const std::string& n, void* refcon) {
          EXPECT_EQ(refcon, &context);
          EXPECT_TRUE(platform::foundation::isMainThread());
          heard.push_back(n + (e == area->handle() ? "@area" : "@other"));
        });
    EXPECT_EQ(made.error, kAXErrorSuccess);
    return made.observer;
  }
};

TEST_F(ObserverFixture, NotificationsArriveOnTheMainQueueWhileTheSourceIsAdded) {
  auto observer = observe();
  auto appElement = AXUIElementCreateApplication(app->pid());
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", &context), kAXErrorSuccess);
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", &context),
            kAXErrorNotificationAlreadyRegistered);
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXFocusedUIElementChanged", &context),
            kAXErrorSuccess);

  store->replace({0, 1}, u"x");  // before the source is added: dropped
  clock->runPending();
  EXPECT_TRUE(heard.empty());

  AXObserverAddRunLoopSource(observer);
  store->replace({0, 1}, u"y");
  EXPECT_TRUE(heard.empty());  // not synchronously
  clock->runPending();
  EXPECT_EQ(heard, std::vector<std::string>{"AXValueChanged@area"});

  app->setFocused(area);
  store->setSelection({1, 1});  // not registered
  clock->runPending();
  EXPECT_EQ(heard.back(), "AXFocusedUIElementChanged@area");
  EXPECT_EQ(heard.size(), 2u);

  store->replace({0, 1}, u"z");
  AXObserverRemoveRunLoopSource(observer);  // queued but not yet delivered: dropped
  clock->runPending();
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ObserverFixture, RegistrationCanFailAndOtherProcessesAreRefused) {
  auto observer = observe();
  sim::Fault notReady;
  notReady.op = sim::Op::observe;
  notReady.error = kAXErrorCannotComplete;
  notReady.times = 1;
  desktop->addFault(notReady);
  auto appElement = AXUIElementCreateApplication(app->pid());
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", nullptr),
            kAXErrorCannotComplete);
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", nullptr), kAXErrorSuccess);
  auto other = desktop->addApplication("com.example.other");
  EXPECT_EQ(AXObserverAddNotification(observer, other->root()->handle(), "AXValueChanged", nullptr),
            kAXErrorIllegalArgument);
  EXPECT_EQ(AXObserverRemoveNotification(observer, appElement, "AXWindowCreated"),
            kAXErrorNotificationNotRegistered);
  EXPECT_EQ(AXObserverCreate(999999, [](auto&, auto&, auto&, void*) {}).error, kAXErrorIllegalArgument);
}

// An application that can't be reached yet answers "cannot complete", and the registration is
// kept: the observer hears the application once it answers, and asking again makes it whole.
TEST_F(ObserverFixture, ARegistrationNotTakenYetStillHearsTheApplication) {
  auto observer = observe();
  sim::Fault notReady;
  notReady.op = sim::Op::observe;
  notReady.error = kAXErrorCannotComplete;
  notReady.times = 1;
  desktop->addFault(notReady);
  auto appElement = AXUIElementCreateApplication(app->pid());
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", &context),
            kAXErrorCannotComplete);
  AXObserverAddRunLoopSource(observer);
  store->replace({0, 1}, u"x");
  clock->runPending();
  EXPECT_EQ(heard, std::vector<std::string>{"AXValueChanged@area"});
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", &context), kAXErrorSuccess);
  EXPECT_EQ(AXObserverAddNotification(observer, appElement, "AXValueChanged", &context),
            kAXErrorNotificationAlreadyRegistered);
  store->replace({0, 1}, u"y");
  clock->runPending();
  EXPECT_EQ(heard.size(), 2u) << "heard once per change";
}

TEST_F(ObserverFixture, AnObserverGoneBeforeDeliveryIsNotCalled) {
  auto observer = observe();
  AXObserverAddNotification(observer, area->handle(), "AXValueChanged", &context);
  AXObserverAddRunLoopSource(observer);
  store->setText(u"new");
  observer.reset();
  clock->runPending();
  EXPECT_TRUE(heard.empty());
}

// An application redrawing sends moves and resizes by the thousand from its events thread. The
// main queue must not take one dispatch each: one per element and name is queued until it is
// delivered, while every other notification is delivered, each in its place.
TEST_F(ObserverFixture, AFloodOfMovesTakesOneDispatchPerElementAndKeepsTheRestInOrder) {
  auto observer = observe();
  auto appElement = AXUIElementCreateApplication(app->pid());
  for (auto* name : {"AXMoved", "AXResized", "AXValueChanged", "AXFocusedUIElementChanged"})
    ASSERT_EQ(AXObserverAddNotification(observer, appElement, name, &context), kAXErrorSuccess);
  AXObserverAddRunLoopSource(observer);

  auto before = clock->pendingCount();
  for (int i = 0; i < 10000; ++i) {
    detail::postNotification(app->pid(), area->handle(), "AXMoved");
    detail::postNotification(app->pid(), area->handle(), "AXResized");
    detail::postNotification(app->pid(), window->handle(), "AXMoved");
    if (i == 5000) detail::postNotification(app->pid(), area->handle(), "AXValueChanged");
    if (i == 7000) detail::postNotification(app->pid(), area->handle(), "AXFocusedUIElementChanged");
  }
  EXPECT_EQ(clock->pendingCount() - before, 5u) << "one main-queue dispatch per event";
  clock->runPending();
  EXPECT_EQ(heard, (std::vector<std::string>{"AXMoved@area", "AXResized@area", "AXMoved@other",
                                             "AXValueChanged@area", "AXFocusedUIElementChanged@area"}));

  // Once delivered, the next move is heard again.
  heard.clear();
  detail::postNotification(app->pid(), area->handle(), "AXMoved");
  clock->runPending();
  EXPECT_EQ(heard, std::vector<std::string>{"AXMoved@area"});
}

// On the real main loop a notification waits behind what is ready to run already (a request on a
// socket, a click, a block queued meanwhile): an application telling of every keystroke never
// holds them up for more than one notification.
TEST(ObserverOnTheMainLoop, NotificationsWaitBehindWhatIsReady) {
  sim::ScopedDesktop desktop;
  auto app = desktop->addApplication("com.example.notes");
  auto window = app->addWindow(CGRectMake(0, 0, 300, 200));
  std::vector<std::string> order;
  auto made = AXObserverCreate(app->pid(), [&](const AXObserverRef&, const AXUIElement&, const std::string& n,
                                               void*) { order.push_back(n); });
  ASSERT_EQ(made.error, kAXErrorSuccess);
  auto appElement = AXUIElementCreateApplication(app->pid());
  ASSERT_EQ(AXObserverAddNotification(made.observer, appElement, "AXValueChanged", nullptr), kAXErrorSuccess);
  AXObserverAddRunLoopSource(made.observer);
  detail::postNotification(app->pid(), window->handle(), "AXValueChanged");
  platform::foundation::mainAsync([&] { order.push_back("queued after"); });
  ASSERT_TRUE(platform::foundation::MainLoop::runUntil([&] { return order.size() == 2; }, 10));
  EXPECT_EQ(order, (std::vector<std::string>{"queued after", "AXValueChanged"}));
}

}  // namespace
