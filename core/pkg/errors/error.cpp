/*
 * Builds the shared representation behind each Error and searches the tree of causes depth first.
 */
#include "core/pkg/errors/error.h"

namespace zorian {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}})) {}

Error Error::wrap(const Error& inner, std::string_view context) {
  std::string message;
  // The 2 is for the ": " separator.
  message.reserve(context.size() + 2 + inner.message().size());
  message.append(context).append(": ").append(inner.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {inner}}));
}

Error Error::withCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes)}));
}

bool is(const Error& err, const Error& target) {
  // The error itself counts as a match, so an unwrapped sentinel is found without looking at
  // causes.
  if (err == target) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

}  // namespace zorian
