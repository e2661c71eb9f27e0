// Error values: empty means success; a message plus an optional cause that callers test by identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with this message and no cause.
  static Error New(std::string message);
  // An error carrying an errno value; its message is "<what>: <strerror(err)>", e.g.
  // "open /opt/tavrel/state.json: No such file or directory". Is() matches it against the errno
  // sentinels below (kNotFound matches ENOENT).
  static Error Errno(int err, std::string_view what);
  // "<prefix>: <cause message>", keeping the cause for Is(). Wrapping success gives success.
  static Error Wrap(Error cause, std::string_view prefix);
  // An error with the given message that keeps `cause` for Is() but does not add its text.
  static Error WithCause(std::string message, Error cause);
  // A distinct identity for use as a sentinel (compare with Is()).
  static Error Sentinel(std::string message, int err = 0);
  // `err` unchanged in message and causes, that Is() also matches against `kind` (a sentinel), so
  // a caller can tell a class of failure without reading the message. Marking success gives success.
  static Error Mark(Error err, const Error& kind);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  // The wrapped error, or success.
  Error cause() const;
  // errno of this error or of the nearest cause that has one; 0 when none.
  int errnum() const;

  // True when `err` or any error in its cause chain is `target` (same identity), or when `target`
  // is an errno sentinel and an error in the chain carries the same errno.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int err = 0;
    bool sentinel = false;
    std::shared_ptr<const Node> kind;  // Mark()
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// Sentinels.
extern const Error kCancelled;   // "context cancelled"
extern const Error kNotFound;    // ENOENT
extern const Error kEndOfInput;  // "EOF"

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tavrel
