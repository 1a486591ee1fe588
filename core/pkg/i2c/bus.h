#pragma once
// I2C buses reached by name. A bus offers one operation, a combined transfer:
// write bytes to a 7-bit address and then read a number of bytes in the same
// transaction (either part may be empty). Buses are registered with an opener
// in a Registry built once by the daemon and handed to whoever opens a bus.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::i2c {

class Bus {
 public:
  virtual ~Bus() = default;
  // Writes `write` to `address`, then reads `read.size()` bytes into `read`.
  virtual Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
  virtual Status SetSpeed(uint32_t hertz) = 0;
  virtual Status Close() = 0;
  virtual std::string Name() const = 0;
};

using Opener = std::function<Result<std::shared_ptr<Bus>>()>;

// Bus names, aliases and numbers; Open accepts any of the three (a number as
// its decimal text). The registry is safe for concurrent use.
class Registry {
 public:
  static constexpr int kNoNumber = -1;

  // Fails when the name is empty or the name, an alias or the number is taken.
  Status Register(std::string name, std::vector<std::string> aliases, int number, Opener opener);
  Status Unregister(std::string_view name);
  // Opens a new handle on the bus: the opener runs on every call.
  Result<std::shared_ptr<Bus>> Open(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::vector<std::string> aliases;
    int number = kNoNumber;
    Opener opener;
  };
  const Entry* find(std::string_view key) const;

  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zorian::i2c
