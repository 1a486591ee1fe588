#pragma once
// Board GPIO lines looked up by name (GPIO17 for the RS485 enable line, the
// RS485 terminator and A/B swap lines, the display and button lines). The
// production registry is libgpiod; the simulated board keeps lines in memory.

#include <memory>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian {

// A line that FindLine could not find on any chip; compare with is().
extern const Error ErrGpioLineNotFound;

class GpioLine {
 public:
  virtual ~GpioLine() = default;
  virtual const std::string& Name() const = 0;
  // Claims the line as an output and drives it to level (0 or 1).
  virtual Status SetOutput(int level) = 0;
  // Claims the line as an input and reads it.
  virtual Result<int> ReadInput() = 0;
  // Claims the line as an input with the chip's pull-up on, so that an open
  // push-button reads 1 and a pressed one 0, and reads it. A line without
  // bias control (a simulated one) reads as ReadInput.
  virtual Result<int> ReadPulledUpInput() { return ReadInput(); }
};

class GpioLines {
 public:
  virtual ~GpioLines() = default;
  // ErrGpioLineNotFound (wrapped with the name) when no chip has the line.
  virtual Result<std::shared_ptr<GpioLine>> FindLine(const std::string& name) = 0;
};

// libgpiod on the real board; the consumer label shows in gpioinfo.
std::unique_ptr<GpioLines> NewGpiodLines(std::string consumer);

}  // namespace zorian
