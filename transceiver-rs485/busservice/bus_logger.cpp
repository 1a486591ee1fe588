/*
 * Turns the frame lines of one bus into traffic records. Write sends each line to the trace log
 * first, then lets ParseFrameLine cut it into words and pick a direction. A line that yields no
 * trace stops there; the others go to the forwarder with a bus label such as "7 (main)".
 */
#include "transceiver-rs485/busservice/bus_logger.h"

#include <fmt/format.h>

#include <vector>

#include "core/pkg/logger/logger.h"

namespace zorian::rs485 {
namespace {

// Keeps empty words, so joining with single blanks restores the text exactly: "a  b" gives "a", ""
// and "b". The words are views into the caller's line and must not outlive it.
std::vector<std::string_view> splitAtBlanks(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      words.push_back(line.substr(start));
      return words;
    }
    words.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

std::string joinFrom(const std::vector<std::string_view>& words, size_t first) {
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (i > first) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::optional<FrameTrace> ParseFrameLine(std::string_view line) {
  if (!line.starts_with("modbus")) return std::nullopt;
  auto words = splitAtBlanks(line);
  if (words.size() < 3) return std::nullopt;
  std::string_view verb = words[1];
  // The first letter of the second word decides. The empty check has to come first, because two
  // blanks in a row make an empty word that has no first letter.
  if (!verb.empty() && verb[0] == 's') return FrameTrace{"-->", joinFrom(words, 2)};
  if (!verb.empty() && verb[0] == 'r') return FrameTrace{"<--", joinFrom(words, 2)};
  return FrameTrace{"?-?", joinFrom(words, 1)};
}

BusLogger::BusLogger(int busID, std::string busName, transceiver::ZorianLogger& forwarder)
    : busID_(busID), busName_(std::move(busName)), forwarder_(forwarder) {}

void BusLogger::Write(std::string_view line) {
  log::Trace(line, {{"bus_id", busID_}, {"bus_name", busName_}});
  auto trace = ParseFrameLine(line);
  if (!trace) return;
  forwarder_.PostHardwareLog("modbusRTU", trace->direction,
                             fmt::format("{} ({})", busID_, busName_), trace->data);
}

}  // namespace zorian::rs485
