/*
 * Plays the part of an OLED controller on an SPI bus, from the bytes received to the picture
 * shown. Receive hands each byte to the controller's Model as a command or as pixel data,
 * depending on the last level of the data/command line; the reset line returns the model to its
 * power-on registers. The Model keeps display memory and registers, and pictureLocked turns them
 * into grey values, which saveIfChanged writes to a PNG when they differ from the last saved ones.
 * One mutex guards it all: the public calls and line callbacks take it, while pictureLocked and
 * saveIfChanged rely on their caller holding it.
 */
#include "display/simulatedpanel/simulated_panel.h"

#include <array>
#include <optional>

namespace zorian::display {

namespace {
// How memory is shown. A mode changes only the picture, so going back to Normal brings the old
// content back.
enum class Mode { Normal, AllOn, AllOff, Inverse };
}  // namespace

// Command decoding common to both controllers: an opcode and the argument
// bytes it takes, gathered across transfers.
class SimulatedPanel::Model {
 public:
  virtual ~Model() = default;

  // Drops a half-received command too, so the next command byte is read as an opcode. The list of
  // unknown opcodes is kept.
  void PowerOn() {
    pending_.reset();
    args_.clear();
    on_ = false;
    mode_ = Mode::Normal;
    reset();
  }

  // Takes an opcode or one of its arguments, depending on whether a command is pending. For 0x81
  // 0x40 the first byte sets wanted_ to 1 and returns; the second fills args_ and sets the
  // contrast to 64.
  void CommandByte(uint8_t byte) {
    if (!pending_) {
      auto count = argumentCount(byte);
      if (!count) {
        // Nothing becomes pending, so the byte after an unknown opcode is taken as an opcode
        // itself.
        unknown_.push_back(byte);
        return;
      }
      pending_ = byte;
      wanted_ = *count;
      args_.clear();
    } else {
      args_.push_back(byte);
    }
    // An opcode without arguments passes at once, as 0 < 0 is false.
    if (args_.size() < wanted_) return;
    uint8_t opcode = *pending_;
    pending_.reset();
    switch (opcode) {
      case 0xAE: on_ = false; return;
      case 0xAF: on_ = true; return;
      case 0x81: contrast_ = args_[0]; return;
      default: execute(opcode, args_);
    }
  }

  virtual void DataByte(uint8_t byte) = 0;
  // Memory values of the visible pixels (grey level or 0/1).
  virtual std::vector<uint8_t> Memory() const = 0;
  // The highest value Memory() can hold; inversion and the scaling to 0..255 are based on it.
  virtual uint8_t Brightest() const = 0;

  bool On() const { return on_; }
  int Contrast() const { return contrast_; }
  Mode DisplayMode() const { return mode_; }
  const std::vector<uint8_t>& Unknown() const { return unknown_; }

 protected:
  // How many argument bytes follow the opcode; empty for an unknown one.
  virtual std::optional<size_t> argumentCount(uint8_t opcode) const = 0;
  // Called once all arguments are there, so args has exactly argumentCount(opcode) entries.
  // Display on, display off and contrast are handled before and do not arrive here.
  virtual void execute(uint8_t opcode, const std::vector<uint8_t>& args) = 0;
  // Registers back to their power-on values (display memory is kept).
  virtual void reset() = 0;

  Mode mode_ = Mode::Normal;
  int contrast_ = 0;

 private:
  // The opcode still waiting for arguments; empty between commands. As it outlives a transfer, a
  // command may be split over several.
  std::optional<uint8_t> pending_;
  size_t wanted_ = 0;
  std::vector<uint8_t> args_;
  bool on_ = false;
  std::vector<uint8_t> unknown_;
};

namespace {

// SSD1325: 64 columns of two 4-bit pixels by 80 rows; 64 rows are visible.
class SSD1325Model : public SimulatedPanel::Model {
 public:
  // Called here and not in Model's constructor, where the virtual reset() could not yet reach this
  // class.
  SSD1325Model() { PowerOn(); }

  void DataByte(uint8_t byte) override {
    // The row register can go up to 127 but there are 80 rows. A byte outside memory is dropped,
    // and the position still moves on.
    if (column_ < kColumns && row_ < kRows) ram_[row_][column_] = byte;
    // Bit 2 of the remap register makes the row advance first. Either way the position stays in
    // the window: with columns 0 to 63, the byte after column 63 lands in column 0 of the next
    // row, and after the last row it goes back to the first.
    bool vertical = remap_ & 0x04;
    if (vertical) {
      if (row_ >= rowEnd_) {
        row_ = rowStart_;
        column_ = column_ >= columnEnd_ ? columnStart_ : column_ + 1;
      } else {
        ++row_;
      }
    } else if (column_ >= columnEnd_) {
      column_ = columnStart_;
      row_ = row_ >= rowEnd_ ? rowStart_ : row_ + 1;
    } else {
      ++column_;
    }
  }

  std::vector<uint8_t> Memory() const override {
    bool lowNibbleLeft = remap_ & 0x02;
    std::vector<uint8_t> memory(SimulatedPanel::kWidth * SimulatedPanel::kHeight);
    for (int y = 0; y < SimulatedPanel::kHeight; ++y) {
      for (int c = 0; c < kColumns; ++c) {
        // Each byte holds two neighbouring pixels. With 0x3A in column 5 and the low nibble left,
        // x=10 gets 10 and x=11 gets 3; otherwise the two are swapped.
        uint8_t low = ram_[y][c] & 0x0F, high = ram_[y][c] >> 4;
        memory[y * SimulatedPanel::kWidth + 2 * c] = lowNibbleLeft ? low : high;
        memory[y * SimulatedPanel::kWidth + 2 * c + 1] = lowNibbleLeft ? high : low;
      }
    }
    return memory;
  }
  uint8_t Brightest() const override { return 15; }

 protected:
  // Opcodes that do not affect the picture are listed too, because their arguments would otherwise
  // be read as opcodes.
  std::optional<size_t> argumentCount(uint8_t opcode) const override {
    switch (opcode) {
      case 0x15:
      case 0x75: return 2;
      case 0x81:
      case 0xA0:
      case 0xA1:
      case 0xA2:
      case 0xA8:
      case 0xAD:
      case 0xB0:
      case 0xB1:
      case 0xB2:
      case 0xB3:
      case 0xB4:
      case 0xBC:
      case 0xBE:
      case 0xBF: return 1;
      case 0xB8: return 8;
      case 0x84:
      case 0x85:
      case 0x86:
      case 0xA4:
      case 0xA5:
      case 0xA6:
      case 0xA7:
      case 0xAE:
      case 0xAF:
      case 0xE3: return 0;
      default: return std::nullopt;
    }
  }

  void execute(uint8_t opcode, const std::vector<uint8_t>& args) override {
    switch (opcode) {
      case 0x15:
        // Setting the window also moves the write position to its start. The mask keeps columns
        // within 0..63.
        columnStart_ = column_ = args[0] & 0x3F;
        columnEnd_ = args[1] & 0x3F;
        return;
      case 0x75:
        rowStart_ = row_ = args[0] & 0x7F;
        rowEnd_ = args[1] & 0x7F;
        return;
      case 0xA0: remap_ = args[0]; return;
      case 0xA4: mode_ = Mode::Normal; return;
      case 0xA5: mode_ = Mode::AllOn; return;
      case 0xA6: mode_ = Mode::AllOff; return;
      case 0xA7: mode_ = Mode::Inverse; return;
      default: return;  // timing and voltages: no effect on the picture
    }
  }

  // PowerOn has already set the mode to Normal. ram_ is left alone, so the old content can show
  // again after a reset.
  void reset() override {
    columnStart_ = column_ = 0;
    columnEnd_ = kColumns - 1;
    rowStart_ = row_ = 0;
    rowEnd_ = kRows - 1;
    remap_ = 0;
    contrast_ = 0x40;
  }

 private:
  static constexpr int kColumns = 64;
  static constexpr int kRows = 80;
  std::array<std::array<uint8_t, kColumns>, kRows> ram_{};
  int columnStart_ = 0, columnEnd_ = 0, rowStart_ = 0, rowEnd_ = 0, column_ = 0, row_ = 0;
  uint8_t remap_ = 0;
};

// SSD1309: 128 columns by 8 pages of 8 rows.
class SSD1309Model : public SimulatedPanel::Model {
 public:
  // As with the other model, reset() can only be reached from here.
  SSD1309Model() { PowerOn(); }

  void DataByte(uint8_t byte) override {
    // Needs no range check: the masks in execute() and the wrapping below keep page_ within 0..7
    // and column_ within 0..127.
    ram_[page_][column_] = byte;
    switch (addressing_) {
      case 0:  // horizontal
        if (column_ >= columnEnd_) {
          column_ = columnStart_;
          page_ = page_ >= pageEnd_ ? pageStart_ : page_ + 1;
        } else {
          ++column_;
        }
        return;
      case 1:  // vertical
        if (page_ >= pageEnd_) {
          page_ = pageStart_;
          column_ = column_ >= columnEnd_ ? columnStart_ : column_ + 1;
        } else {
          ++page_;
        }
        return;
      default:  // page addressing: the column wraps within the page
        column_ = column_ >= kColumns - 1 ? 0 : column_ + 1;
    }
  }

  std::vector<uint8_t> Memory() const override {
    std::vector<uint8_t> memory(SimulatedPanel::kWidth * SimulatedPanel::kHeight);
    for (int y = 0; y < SimulatedPanel::kHeight; ++y) {
      for (int x = 0; x < kColumns; ++x) {
        // A byte is a strip of eight pixels with bit 0 on top: y=13 is bit 5 of page 1.
        memory[y * SimulatedPanel::kWidth + x] = (ram_[y / 8][x] >> (y % 8)) & 1;
      }
    }
    return memory;
  }
  uint8_t Brightest() const override { return 1; }

 protected:
  std::optional<size_t> argumentCount(uint8_t opcode) const override {
    if (opcode <= 0x1F) return 0;                    // page mode column
    if (opcode >= 0x40 && opcode <= 0x7F) return 0;  // start line
    if (opcode >= 0xB0 && opcode <= 0xB7) return 0;  // page mode page
    switch (opcode) {
      case 0x21:
      case 0x22: return 2;
      case 0x20:
      case 0x81:
      case 0x8D:
      case 0xA8:
      case 0xD3:
      case 0xD5:
      case 0xD9:
      case 0xDA:
      case 0xDB: return 1;
      case 0xA0:
      case 0xA1:
      case 0xA4:
      case 0xA5:
      case 0xA6:
      case 0xA7:
      case 0xAE:
      case 0xAF:
      case 0xC0:
      case 0xC8:
      case 0xE3: return 0;
      default: return std::nullopt;
    }
  }

  void execute(uint8_t opcode, const std::vector<uint8_t>& args) override {
    if (opcode <= 0x0F) {
      // The column is set in two halves, each keeping the other. From column 0x23, opcode 0x05
      // gives 0x25 and then 0x14 gives 0x45.
      column_ = (column_ & 0xF0) | opcode;
      return;
    }
    if (opcode <= 0x1F) {
      column_ = ((opcode & 0x07) << 4) | (column_ & 0x0F);
      return;
    }
    if (opcode >= 0xB0 && opcode <= 0xB7) {
      page_ = opcode & 0x07;
      return;
    }
    switch (opcode) {
      // The value 3 is not 0 or 1 and so acts as page addressing in DataByte.
      case 0x20: addressing_ = args[0] & 0x03; return;
      case 0x21:
        columnStart_ = column_ = args[0] & 0x7F;
        columnEnd_ = args[1] & 0x7F;
        return;
      case 0x22:
        pageStart_ = page_ = args[0] & 0x07;
        pageEnd_ = args[1] & 0x07;
        return;
      // These four leave the switch with break to reach the mode calculation below; the other
      // cases return.
      case 0xA4: allOn_ = false; break;
      case 0xA5: allOn_ = true; break;
      case 0xA6: inverse_ = false; break;
      case 0xA7: inverse_ = true; break;
      default: return;  // timing, voltages, wiring: no effect on the picture
    }
    // All-on wins over inverse, but both flags are kept: after 0xA7 and 0xA5, a 0xA4 goes back to
    // the inverse picture.
    mode_ = allOn_ ? Mode::AllOn : inverse_ ? Mode::Inverse : Mode::Normal;
  }

  void reset() override {
    // Page addressing, in which the column and page windows are not used.
    addressing_ = 2;
    columnStart_ = column_ = 0;
    columnEnd_ = kColumns - 1;
    pageStart_ = page_ = 0;
    pageEnd_ = kPages - 1;
    allOn_ = inverse_ = false;
    contrast_ = 0x7F;
  }

 private:
  static constexpr int kColumns = 128;
  static constexpr int kPages = 8;
  std::array<std::array<uint8_t, kColumns>, kPages> ram_{};
  int addressing_ = 2;
  int columnStart_ = 0, columnEnd_ = 0, pageStart_ = 0, pageEnd_ = 0, column_ = 0, page_ = 0;
  bool allOn_ = false, inverse_ = false;
};

}  // namespace

SimulatedPanel::SimulatedPanel(PanelController controller, PanelOptions options)
    : controller_(controller), options_(std::move(options)) {
  if (controller == PanelController::SSD1325)
    model_ = std::make_unique<SSD1325Model>();
  else
    model_ = std::make_unique<SSD1309Model>();
}

SimulatedPanel::~SimulatedPanel() = default;

std::shared_ptr<SimulatedPanel> SimulatedPanel::Attach(PanelController controller,
                                                       SimulatedGpioLines& lines,
                                                       PanelOptions options) {
  std::shared_ptr<SimulatedPanel> panel(new SimulatedPanel(controller, std::move(options)));
  // The callbacks stay with `lines`, so they hold only a weak pointer: they do not keep the panel
  // alive, and do nothing once it is gone.
  std::weak_ptr<SimulatedPanel> weak = panel;
  lines.WatchOutput(panel->options_.dataCommandLine, [weak](int level) {
    if (auto p = weak.lock()) p->dataCommandChanged(level);
  });
  lines.WatchOutput(panel->options_.resetLine, [weak](int level) {
    if (auto p = weak.lock()) p->resetChanged(level);
  });
  return panel;
}

// shared_from_this needs a panel owned by a shared_ptr, which is how Attach returns it.
std::shared_ptr<spi::SimulatedDevice> SimulatedPanel::NewDevice(spi::Settings settings) {
  return std::make_shared<spi::SimulatedDevice>("simulated spidev1.2", shared_from_this(),
                                                settings);
}

void SimulatedPanel::dataCommandChanged(int level) {
  std::lock_guard lock(mu_);
  // Only noted for the next transfer; the picture cannot change by it.
  dataCommand_ = level;
}

void SimulatedPanel::resetChanged(int level) {
  std::lock_guard lock(mu_);
  bool low = level == 0;
  events_.push_back({low ? PanelEvent::Kind::ResetLow : PanelEvent::Kind::ResetHigh, {}});
  // Registers are reset when the line goes low, not when it is released. inReset_ then keeps the
  // picture black and the model deaf until the line is high.
  if (low) model_->PowerOn();
  inReset_ = low;
  saveIfChanged();
}

void SimulatedPanel::Receive(std::span<const uint8_t> write, std::span<uint8_t>) {
  std::lock_guard lock(mu_);
  // Read once, so a whole transfer is either commands or data.
  bool data = dataCommand_ != 0;
  events_.push_back({data ? PanelEvent::Kind::Data : PanelEvent::Kind::Command,
                     std::vector<uint8_t>(write.begin(), write.end())});
  // Comes after the event is stored: transfers during a reset are recorded but have no effect.
  if (inReset_) return;
  for (uint8_t byte : write) {
    if (data)
      model_->DataByte(byte);
    else
      model_->CommandByte(byte);
  }
  saveIfChanged();
}

bool SimulatedPanel::DisplayOn() const {
  std::lock_guard lock(mu_);
  return model_->On();
}

int SimulatedPanel::Contrast() const {
  std::lock_guard lock(mu_);
  return model_->Contrast();
}

std::vector<uint8_t> SimulatedPanel::Memory() const {
  std::lock_guard lock(mu_);
  return model_->Memory();
}

GreyImage SimulatedPanel::Picture() const {
  std::lock_guard lock(mu_);
  return pictureLocked();
}

// Takes no lock itself; the caller must hold mu_.
GreyImage SimulatedPanel::pictureLocked() const {
  GreyImage picture{.width = kWidth, .height = kHeight};
  picture.pixels.assign(kWidth * kHeight, 0);
  // Black while the display is off or in reset, whatever memory holds.
  if (!model_->On() || inReset_) return picture;
  const int brightest = model_->Brightest();
  auto memory = model_->Memory();
  for (size_t i = 0; i < memory.size(); ++i) {
    int value = memory[i];
    switch (model_->DisplayMode()) {
      case Mode::Normal: break;
      case Mode::AllOn: value = brightest; break;
      case Mode::AllOff: value = 0; break;
      case Mode::Inverse: value = brightest - value; break;
    }
    // Scales to 0..255: level 7 of 15 becomes 7 * 255 / 15 = 119, and a lit pixel of the one-bit
    // controller becomes 255.
    picture.pixels[i] = static_cast<uint8_t>(value * 255 / brightest);
  }
  return picture;
}

Status SimulatedPanel::SavePng(const std::string& path) const {
  // Picture() takes the lock and gives it back, so the file is written without holding it.
  return WriteGreyPng(path, Picture());
}

void SimulatedPanel::saveIfChanged() {
  if (options_.pngPath.empty()) return;
  auto picture = pictureLocked();
  if (picture == saved_) return;
  // On failure saved_ stays as it was, so the next transfer or reset change tries again even if
  // the picture is the same. A later success clears the error.
  if (auto written = WriteGreyPng(options_.pngPath, picture); !written) {
    saveError_ = written.error().message();
    return;
  }
  saved_ = std::move(picture);
  saveError_.clear();
}

std::string SimulatedPanel::LastSaveError() const {
  std::lock_guard lock(mu_);
  return saveError_;
}

std::vector<PanelEvent> SimulatedPanel::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<uint8_t> SimulatedPanel::CommandBytes() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> bytes;
  for (const auto& e : events_) {
    // Argument bytes are included, and so are commands sent during a reset.
    if (e.kind == PanelEvent::Kind::Command)
      bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
  }
  return bytes;
}

std::vector<uint8_t> SimulatedPanel::UnknownCommands() const {
  std::lock_guard lock(mu_);
  // Not cleared by a reset or by ClearEvents, so it covers the panel's whole life.
  return model_->Unknown();
}

void SimulatedPanel::ClearEvents() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace zorian::display
