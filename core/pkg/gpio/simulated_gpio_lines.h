#pragma once
// The simulated board's GPIO lines: a fixed set of named lines held in
// memory. Outputs remember their level, inputs read what a test or the
// simulation sets; a simulated peripheral may watch an output line to see
// every level driven on it (a reset pulse, a data/command line). Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/gpio/gpio_lines.h"

namespace zorian {

class SimulatedGpioLines : public GpioLines {
 public:
  // The lines of the gateway's board.
  static std::vector<std::string> BoardLineNames();

  explicit SimulatedGpioLines(std::vector<std::string> names = BoardLineNames());

  Result<std::shared_ptr<GpioLine>> FindLine(const std::string& name) override;

  // The level last driven on an output line; empty while it was never one.
  std::optional<int> OutputLevel(const std::string& name) const;
  // What an input line reads from now on (a pressed button).
  void SetInputLevel(const std::string& name, int level);
  // Calls `watcher` with each level driven on the output line from now on,
  // after the line has taken it, on the driving thread and outside the lock.
  void WatchOutput(const std::string& name, std::function<void(int level)> watcher);

 private:
  friend class SimulatedGpioLine;
  struct LineState {
    bool output = false;
    bool everOutput = false;
    int level = 0;
  };
  void notify(const std::string& name, int level);

  mutable std::mutex mutex_;  // guards lines_ and watchers_
  std::map<std::string, LineState> lines_;
  std::map<std::string, std::vector<std::function<void(int)>>> watchers_;
};

}  // namespace zorian
