// Enabling the peripherals on simulated boards and on lines that fail.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/internal/service/app/buses/hardware_service_impl.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"

namespace zorian::service::buses {
namespace {

// Lines that fail where a test says so.
class FakeGpioLine final : public GpioLine {
 public:
  // `setError` is the message SetOutput fails with; nullopt lets it succeed.
  explicit FakeGpioLine(std::optional<std::string> setError) : setError_(std::move(setError)) {}
  const std::string& Name() const override { return name_; }
  Status SetOutput(int level) override {
    // Failing before the level is stored leaves `level_` empty, so a refused write can't be taken
    // for a driven line.
    if (setError_) return fail(*setError_);
    level_ = level;
    return ok();
  }
  // Reads 1 until an output has been set, so an untouched line doesn't look as if it were already
  // at 0.
  Result<int> ReadInput() override { return level_.value_or(1); }
  std::optional<int> level_;

 private:
  std::string name_ = "GPIO17";
  std::optional<std::string> setError_;
};

class FakeGpioLines final : public GpioLines {
 public:
  // FindLine reads both when it is called, so a test sets them before it calls the service.
  std::optional<std::string> findError, setError;
  // Shared with the caller, so a test can inspect the line after the service has dropped its
  // pointer. Stays null when FindLine fails.
  std::shared_ptr<FakeGpioLine> last;
  // Accepts whatever name it is given; that the service asks for the right line shows only on the
  // simulated boards.
  Result<std::shared_ptr<GpioLine>> FindLine(const std::string&) override {
    if (findError) return fail(*findError);
    last = std::make_shared<FakeGpioLine>(setError);
    return last;
  }
};

TEST(EnablePeripherals, SimulatedBoardDrivesGPIO17Low) {
  SimulatedGpioLines board;
  board.SetInputLevel("GPIO17", 1);
  HardwareServiceImpl service(board);
  auto enabled = service.EnablePeripherals();
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_EQ(board.OutputLevel("GPIO17"), 0);
}

TEST(EnablePeripherals, FailureTable) {
  struct Case {
    const char* name;
    std::optional<std::string> findError, setError;
    std::string want;
  };
  // The first row fails in FindLine, the second in SetOutput; both messages must carry the same
  // prefix.
  const Case cases[] = {
      {"chip cannot be opened", "cannot open /dev/gpiochip0: Permission denied", std::nullopt,
       "cannot enable peripherals: cannot open /dev/gpiochip0: Permission denied"},
      {"line is busy", std::nullopt, "line GPIO17 is busy",
       "cannot enable peripherals: line GPIO17 is busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGpioLines lines;
    lines.findError = c.findError;
    lines.setError = c.setError;
    HardwareServiceImpl service(lines);
    auto enabled = service.EnablePeripherals();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message(), c.want);
  }
}

TEST(EnablePeripherals, ABoardWithoutTheLineReportsIt) {
  SimulatedGpioLines board({"GPIO18", "GPIO27"});
  HardwareServiceImpl service(board);
  auto enabled = service.EnablePeripherals();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "GPIO17 could not be found");
  // After the failed lookup no other line may have been driven instead.
  EXPECT_EQ(board.OutputLevel("GPIO18"), std::nullopt);
}

TEST(EnablePeripherals, DrivesLevelZero) {
  FakeGpioLines lines;
  HardwareServiceImpl service(lines);
  ASSERT_TRUE(service.EnablePeripherals());
  // Guards the dereference below, as `last` is null until FindLine has succeeded.
  ASSERT_TRUE(lines.last);
  EXPECT_EQ(lines.last->level_, 0);
}

}  // namespace
}  // namespace zorian::service::buses
