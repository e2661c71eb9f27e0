// Cancellation shared across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace tavrel {

// A handle to shared cancellation state; copies refer to the same state. All operations are
// thread-safe. Cancel() is idempotent.
class Context {
 public:
  // A new root context, cancelled only by Cancel().
  Context();

  // A context that is cancelled when this one is, or by its own Cancel().
  Context Child() const;

  void Cancel() const;
  bool Done() const;
  // kCancelled once cancelled, success before.
  Error Err() const;
  // Waits until cancelled or until `d` has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // A descriptor (O_CLOEXEC eventfd) that becomes readable once the context is cancelled and stays
  // readable. Owned by the context; do not read or close it.
  int Fd() const;

  // Runs `fn` once on cancellation (on the cancelling thread; at once on this thread when already
  // cancelled). Destroying the registration unregisters it and waits for a running `fn` to finish,
  // unless called from inside `fn` itself.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<struct ContextState> s_;
};

}  // namespace tavrel
