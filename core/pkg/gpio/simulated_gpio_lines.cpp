/*
 * Keeps the state of all simulated lines in one map inside SimulatedGpioLines. A line handle is
 * just a name and a reference to that owner, so two handles for one name see the same state, and
 * no handle may outlive the owner. Driving a line stores the level under the owner's mutex and
 * then runs that line's watchers.
 */
#include "core/pkg/gpio/simulated_gpio_lines.h"

namespace zorian {

class SimulatedGpioLine : public GpioLine {
 public:
  SimulatedGpioLine(SimulatedGpioLines& owner, std::string name)
      : owner_(owner), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }

  Status SetOutput(int level) override {
    {
      // The inner block ends this lock before notify(), which takes the same non-recursive mutex
      // and would otherwise deadlock.
      std::lock_guard lock(owner_.mutex_);
      auto& state = owner_.lines_.at(name_);
      state.output = true;
      state.everOutput = true;
      state.level = level ? 1 : 0;
    }
    owner_.notify(name_, level ? 1 : 0);
    return ok();
  }

  Result<int> ReadInput() override {
    std::lock_guard lock(owner_.mutex_);
    auto& state = owner_.lines_.at(name_);
    // The level and everOutput stay as they are, so a line driven to 1 reads back 1 and
    // OutputLevel still reports it.
    state.output = false;
    return state.level;
  }

 private:
  SimulatedGpioLines& owner_;
  std::string name_;
};

std::vector<std::string> SimulatedGpioLines::BoardLineNames() {
  // RS485 enable, terminator and A/B swap; display data/command and reset;
  // the two front-panel buttons (left, right), which have pull-ups and so
  // read high while released.
  return {"GPIO17", "GPIO26", "GPIO23", "GPIO13", "GPIO6", "GPIO24", "GPIO25"};
}

SimulatedGpioLines::SimulatedGpioLines(std::vector<std::string> names) {
  for (auto& n : names) lines_.emplace(std::move(n), LineState{});
  // Buttons missing from names are not added, so a board built with other lines starts with all of
  // them at 0.
  for (const char* button : {"GPIO24", "GPIO25"}) {
    if (auto it = lines_.find(button); it != lines_.end()) it->second.level = 1;
  }
}

Result<std::shared_ptr<GpioLine>> SimulatedGpioLines::FindLine(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!lines_.count(name)) return fail(wrap(ErrGpioLineNotFound, name));
  return std::shared_ptr<GpioLine>(std::make_shared<SimulatedGpioLine>(*this, name));
}

std::optional<int> SimulatedGpioLines::OutputLevel(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(name);
  if (it == lines_.end() || !it->second.everOutput) return std::nullopt;
  return it->second.level;
}

void SimulatedGpioLines::SetInputLevel(const std::string& name, int level) {
  std::lock_guard lock(mutex_);
  lines_[name].level = level ? 1 : 0;
}

void SimulatedGpioLines::WatchOutput(const std::string& name,
                                     std::function<void(int level)> watcher) {
  std::lock_guard lock(mutex_);
  watchers_[name].push_back(std::move(watcher));
}

void SimulatedGpioLines::notify(const std::string& name, int level) {
  std::vector<std::function<void(int)>> watchers;
  {
    std::lock_guard lock(mutex_);
    auto it = watchers_.find(name);
    if (it == watchers_.end()) return;
    // Copied so that the calls run without the lock: a watcher may then call OutputLevel or even
    // WatchOutput without a deadlock or a broken iteration.
    watchers = it->second;
  }
  for (auto& watcher : watchers) watcher(level);
}

}  // namespace zorian
