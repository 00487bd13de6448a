#pragma once
// A serial dispatch queue: blocks run one at a time, in order, on a thread of the queue's own.
#include <functional>
#include <memory>
#include <string>

namespace platform::foundation {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is queued, then ends the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> block);
  // Runs the block on the queue and waits for it. Never call from a block of the same queue.
  void sync(const std::function<void()>& block);
  const std::string& label() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::foundation
