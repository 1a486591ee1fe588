/*
 * Turns words written to a FIFO into timed level changes on simulated button lines. Open creates
 * the FIFO and a wake pipe, and the constructor starts a thread that waits on both, collects bytes
 * into lines and hands each word to press. The destructor writes to the pipe to end that thread.
 */
#include "display/app/panel_button_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorian::display {

Result<std::unique_ptr<PanelButtonControl>> PanelButtonControl::Open(const std::string& fifoPath,
                                                                     SimulatedGpioLines& lines,
                                                                     ButtonPins pins) {
  ::unlink(fifoPath.c_str());
  if (::mkfifo(fifoPath.c_str(), 0600) != 0)
    return failf("button control {}: {}", fifoPath, std::strerror(errno));
  // Read and write, so the FIFO stays open between two writers.
  int fifo = ::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return failf("button control {}: {}", fifoPath, std::strerror(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fifo);
    return failf("button control: {}", std::strerror(errno));
  }
  // High means released. Both levels are set before the thread exists, so no press can be
  // overwritten by them.
  lines.SetInputLevel(pins.left, 1);
  lines.SetInputLevel(pins.right, 1);
  return std::unique_ptr<PanelButtonControl>(
      new PanelButtonControl(fifoPath, fifo, wake, lines, std::move(pins)));
}

// reader_ is the last member declared and so the last initialised: run() starts with the
// descriptors, lines_ and pins_ already in place.
PanelButtonControl::PanelButtonControl(std::string path, int fifo, int wake[2],
                                       SimulatedGpioLines& lines, ButtonPins pins)
    : path_(std::move(path)),
      fifo_(fifo),
      wakeRead_(wake[0]),
      wakeWrite_(wake[1]),
      lines_(lines),
      pins_(std::move(pins)),
      reader_([this] { run(); }) {}

PanelButtonControl::~PanelButtonControl() {
  // The value of the byte does not matter, as run() returns once the pipe is readable. The join
  // comes before the closes because the thread still polls these descriptors; it first finishes
  // the words it has already read, up to 400 ms each.
  char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  reader_.join();
  ::close(fifo_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::unlink(path_.c_str());
}

void PanelButtonControl::press(const std::string& word) {
  std::string line;
  if (word == "left" || word == "L") line = pins_.left;
  if (word == "right" || word == "R") line = pins_.right;
  // An unknown word or an empty line is dropped without a pause.
  if (line.empty()) return;
  lines_.SetInputLevel(line, 0);
  std::this_thread::sleep_for(kHold);
  lines_.SetInputLevel(line, 1);
  // Released long enough for the panel to see it before the next press.
  std::this_thread::sleep_for(kHold);
}

void PanelButtonControl::run() {
  std::string pending;
  while (true) {
    pollfd fds[2] = {{fifo_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    char buffer[256];
    ssize_t n = ::read(fifo_, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    // A word cut by a read stays in pending until its newline comes: "ri" and then "ght\n" give
    // one "right".
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string word = pending.substr(0, end);
      pending.erase(0, end + 1);
      while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.pop_back();
      press(word);
    }
  }
}

}  // namespace zorian::display
