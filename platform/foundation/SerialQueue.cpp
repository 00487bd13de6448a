// A serial queue: one worker thread per queue, blocks first-in first-out.
#include "platform/foundation/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::foundation {

namespace {

struct QueueState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;
  bool stopping = false;
};

// The worker shares the state, so it can finish on its own if the queue is destroyed from one
// of its own blocks.
void work(std::shared_ptr<QueueState> state) {
  for (;;) {
    std::function<void()> block;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return !state->blocks.empty() || state->stopping; });
      if (state->blocks.empty()) return;  // stopping, and everything queued has run
      block = std::move(state->blocks.front());
      state->blocks.pop_front();
    }
    if (block) block();
    // `block` and what it captured go here, outside the lock.
  }
}

}  // namespace

struct SerialQueue::Impl {
  std::string label;
  std::shared_ptr<QueueState> state = std::make_shared<QueueState>();
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::move(label);
  impl_->thread = std::thread(work, impl_->state);
  // Thread names are limited to 15 bytes; the start of the label is what shows in a debugger.
  pthread_setname_np(impl_->thread.native_handle(), impl_->label.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->stopping = true;
  }
  impl_->state->wake.notify_all();
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    // Destroyed from one of its own blocks: joining would wait for ourselves. The worker still
    // runs whatever is queued and then ends.
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->blocks.push_back(std::move(block));
  }
  impl_->state->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
  // From a block of this queue waiting would never end; running in place keeps the order,
  // since nothing else of this queue can run meanwhile.
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    block();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  async([&] {
    block();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

const std::string& SerialQueue::label() const { return impl_->label; }

}  // namespace platform::foundation
