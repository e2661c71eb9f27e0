/*
 * Cancel sets a flag under the state's mutex, wakes pollers through the eventfd and WaitFor
 * through the condition variable, then runs registered callbacks on its own thread. A child is a
 * separate state hooked in as one such callback, so cancellation travels down. Dropping a
 * registration takes the same mutex and waits out a running cancellation.
 */
#include "internal/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool running = false;  // callbacks are being run by `runner`
  std::thread::id runner;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  int efd = -1;
  Context::Registration parent_link;  // keeps a child registered with its parent

  ~ContextState() {
    if (efd >= 0) ::close(efd);
  }
};

static void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

Context::Context() : s_(std::make_shared<ContextState>()) {}

Context Context::Child() const {
  Context child;
  // Weak, because parent_link already holds the parent's state and a strong pointer back would
  // form a cycle.
  std::weak_ptr<ContextState> weak = child.s_;
  child.s_->parent_link = OnCancel([weak] {
    if (auto s = weak.lock()) {
      Context c;
      c.s_ = std::move(s);
      c.Cancel();
    }
  });
  return child;
}

void Context::Cancel() const {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    if (s_->efd >= 0) signalFd(s_->efd);
    // Taken out under the lock but run after its release, so a callback may use this context
    // without deadlock.
    cbs.swap(s_->callbacks);
    s_->running = true;
    s_->runner = std::this_thread::get_id();
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
  {
    std::lock_guard lock(s_->mu);
    s_->running = false;
  }
  s_->cv.notify_all();
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

Error Context::Err() const { return Done() ? kCancelled : Error(); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->cancelled; });
}

int Context::Fd() const {
  std::lock_guard lock(s_->mu);
  if (s_->efd < 0) {
    s_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A cancellation that came before the descriptor existed could not signal it, so it is made
    // readable here.
    if (s_->efd >= 0 && s_->cancelled) signalFd(s_->efd);
  }
  return s_->efd;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      r.state_ = s_;
      r.id_ = s_->next_id++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // Already cancelled: the registration returned stays empty, so resetting it does nothing.
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // Erasing cannot recall a callback Cancel has already swapped out, so this waits for the whole
    // batch; the cancelling thread is exempt, as only it can clear running.
    if (state_->runner != std::this_thread::get_id())
      state_->cv.wait(lock, [&] { return !state_->running; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tavrel
