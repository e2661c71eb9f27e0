/*
 * Errors are immutable shared nodes linked through cause; a null node is success. Wrapping puts a
 * new node in front and leaves the old ones alone, so copies can share them. Is and errnum walk
 * the chain from the outermost node inwards.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

const Error kCancelled = Error::Sentinel("context cancelled");
const Error kNotFound = Error::Sentinel("file does not exist", ENOENT);
const Error kEndOfInput = Error::Sentinel("EOF");

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0, false, nullptr}));
}

Error Error::Errno(int err, std::string_view what) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only its return
  // value is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(what);
  msg += ": ";
  msg += text;
  return Error(std::make_shared<const Node>(Node{std::move(msg), nullptr, err, false, nullptr}));
}

Error Error::Wrap(Error cause, std::string_view prefix) {
  if (cause.ok()) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(cause.node_), 0, false, nullptr}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), 0, false, nullptr}));
}

Error Error::Sentinel(std::string message, int err) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, err, true, nullptr}));
}

Error Error::Mark(Error err, const Error& kind) {
  if (err.ok()) return err;
  // Braces evaluate left to right, so the message is copied before node_ is moved away.
  return Error(std::make_shared<const Node>(Node{err.message(), std::move(err.node_), 0, false, kind.node_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::errnum() const {
  // Wrapping nodes carry 0 and are passed over: Wrap around an error with errno 2 still gives 2.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->err != 0) return n->err;
  return 0;
}

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return err.ok();
  // Only a sentinel with an errno matches by number; another target, even one made by Errno,
  // matches by identity alone.
  const bool by_errno = target.node_->sentinel && target.node_->err != 0;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get() || n->kind.get() == target.node_.get()) return true;
    if (by_errno && n->err == target.node_->err) return true;
  }
  return false;
}

}  // namespace tavrel
