#pragma once
// Errors are values. An Error is a message plus the errors it wraps; copies
// share one immutable representation, so an error created once (a sentinel)
// keeps its identity however often it is copied, wrapped or returned.
// `is(err, sentinel)` walks the wrapped chain and compares identities, never
// texts: two errors that read the same but come from different places differ.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zorian {

class Error {
 public:
  explicit Error(std::string message);

  // "context: inner". The result wraps `inner`, so is() still finds it.
  static Error wrap(const Error& inner, std::string_view context);
  // An error with a ready-made message that wraps several causes (the
  // message usually already quotes them, as in "a: %w, %w").
  static Error withCauses(std::string message, std::vector<Error> causes);

  const std::string& message() const { return rep_->message; }
  const std::vector<Error>& causes() const { return rep_->causes; }

  // Identity, not text.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` is `target` or wraps it somewhere in its chain.
bool is(const Error& err, const Error& target);

// Builds a new error from a fmt format string: errorf("no bus {}", id).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline Error wrap(const Error& inner, std::string_view context) {
  return Error::wrap(inner, context);
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// `return fail(err);` or `return fail("message");` from a Result function.
inline tl::unexpected<Error> fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(const char* message) {
  return tl::unexpected<Error>(Error(message));
}
template <typename... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(errorf(format, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

}  // namespace zorian

template <>
struct fmt::formatter<zorian::Error> : fmt::formatter<std::string_view> {
  auto format(const zorian::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

namespace zorian::detail {
template <typename T>
T tryTake(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void tryTake(tl::expected<void, Error>&&) {}
}  // namespace zorian::detail

// TRY(expr): evaluates a Result (or Status); on failure returns its error
// from the enclosing function, otherwise yields the value. Keeps a function
// body a straight list of steps.
#define TRY(expr)                                                                      \
  ({                                                                                   \
    auto zorian_try_result_ = (expr);                                                  \
    if (!zorian_try_result_)                                                           \
      return ::tl::unexpected<::zorian::Error>(std::move(zorian_try_result_).error()); \
    ::zorian::detail::tryTake(std::move(zorian_try_result_));                          \
  })

// TRY_WRAP(expr, "context"): as TRY, with the error wrapped in context.
#define TRY_WRAP(expr, context)                                          \
  ({                                                                     \
    auto zorian_try_result_ = (expr);                                    \
    if (!zorian_try_result_)                                             \
      return ::tl::unexpected<::zorian::Error>(                          \
          ::zorian::Error::wrap(zorian_try_result_.error(), (context))); \
    ::zorian::detail::tryTake(std::move(zorian_try_result_));            \
  })
