#pragma once
// A raw TCP device: a message goes out on a connection of its own and the
// answer is what one read brings back.

#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::tcp {

class RawClient {
 public:
  virtual ~RawClient() = default;
  // Opens a connection, writes the whole message, reads once (at most 1024
  // bytes, within the read deadline) and closes. Any failure comes with an
  // empty answer.
  virtual Result<std::string> SendMessage(const std::string& message) = 0;
};

}  // namespace zorian::tcp
