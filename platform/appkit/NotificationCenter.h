#pragma once
// A notification centre: named notifications with a user-information dictionary, handed to the
// blocks registered for the name. Observers are keyed by an opaque pointer (the observing
// object), so an object leaves every registration at once with removeObserver.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::appkit {

struct NSNotification {
  std::string name;
  std::map<std::string, std::any> userInfo;

  // The user-information value under `key` when it has type T.
  template <typename T>
  const T* value(const std::string& key) const {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

class NSNotificationCenter {
 public:
  using Selector = std::function<void(const NSNotification&)>;

  // addObserver(_:selector:name:object:) with any object. Registering the same observer for the
  // same name again replaces the earlier block, so one observer hears a notification once.
  void addObserver(const void* observer, Selector selector, std::string name);
  void removeObserver(const void* observer);
  // Hands the notification to every block registered for its name, on the calling thread, in
  // the order of registration. Blocks may add or remove observers while they run.
  void post(const NSNotification& notification);
  std::size_t observerCount() const;

 private:
  struct Entry {
    const void* observer;
    std::string name;
    std::shared_ptr<Selector> selector;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace platform::appkit
