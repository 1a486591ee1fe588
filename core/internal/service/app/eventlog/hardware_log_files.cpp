/*
 * Turns posted frames into lines of per-bus log files. Append takes the lock, gets the writer of
 * the line's bus, formats the text and writes it. The list writers_ holds the open writers in
 * order of use, and index_ finds one by bus text; the two must change together, because index_
 * stores iterators into the list. A new bus passes the name rules and a directory check before any
 * writer is closed or opened for it, so a refused name leaves the open writers as they were.
 * WriterFor takes no lock itself and relies on its caller holding mutex_.
 */
#include "core/internal/service/app/eventlog/hardware_log_files.h"

#include <climits>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace zorian::service::eventlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

bool AllowedInName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' ||
         c == ')' || c == '.' || c == '_' || c == '-';
}

// "-2021-05-25T12-03-07.123": what rotation inserts before ".log".
constexpr std::string_view kRotationShape = "-dddd-dd-ddTdd-dd-dd.ddd";
constexpr std::string_view kExtension = ".log";

// Compares the last 24 characters with the shape, where 'd' accepts a digit and other characters
// must match exactly. "rs485-1-2021-05-25T12-03-07.123" matches; a stem shorter than the shape
// cannot.
bool EndsLikeRotationStamp(std::string_view stem) {
  if (stem.size() < kRotationShape.size()) return false;
  std::string_view tail = stem.substr(stem.size() - kRotationShape.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    bool digit = tail[i] >= '0' && tail[i] <= '9';
    if (kRotationShape[i] == 'd' ? !digit : tail[i] != kRotationShape[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> HardwareLogFileName(std::string_view transceiver, std::string_view bus) {
  std::string dashed(bus);
  for (char& c : dashed) {
    if (c == ' ') c = '-';
  }
  std::string raw = fmt::format("{}-{}{}", transceiver, dashed, kExtension);
  std::string name;
  name.reserve(raw.size());
  // Filtering the joined text covers the transceiver as well as the bus. Blanks had to become
  // dashes before this, or they would be dropped here.
  for (char c : raw) {
    if (AllowedInName(c)) name.push_back(c);
  }
  // Where NAME_MAX is 255, as on Linux, the 24 characters of the stamp leave 231 bytes for the
  // name.
  if (name.size() + kRotationShape.size() > NAME_MAX) {
    return failf("bus-traffic file name of {} bytes is too long", name.size());
  }
  std::string_view stem(name);
  stem.remove_suffix(kExtension.size());
  if (EndsLikeRotationStamp(stem)) {
    return failf("bus-traffic file name {} has the shape of a rotated copy", name);
  }
  return name;
}

std::string LocalMillisStamp(system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds down before the epoch too, so the millisecond part stays in 0..999: -1 ms gives
  // second -1 and 999 ms.
  auto ms = floor<milliseconds>(when);
  std::time_t secs = system_clock::to_time_t(floor<seconds>(ms));
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     (ms - floor<seconds>(ms)).count());
}

HardwareLogFiles::HardwareLogFiles(std::string logPath, HardwareLogSettings settings)
    : logPath_(std::move(logPath)), settings_(std::move(settings)) {}

system_clock::time_point HardwareLogFiles::Now() const {
  return settings_.clock ? settings_.clock() : system_clock::now();
}

Result<HardwareLogFiles::Writers::iterator> HardwareLogFiles::WriterFor(const HardwareLog& line) {
  if (auto found = index_.find(line.Bus); found != index_.end()) {
    // splice relinks the node without copying it, so the iterators held in index_ stay valid.
    writers_.splice(writers_.begin(), writers_, found->second);
    return found->second;
  }
  auto name = TRY(HardwareLogFileName(line.Transceiver, line.Bus));
  // The name has no separator; the check keeps that promise if the name
  // rules ever change.
  std::error_code ec;
  // The empty last component gives the directory a trailing separator, matching the form built
  // from parent_path() below.
  fs::path dir = (fs::absolute(logPath_, ec) / "").lexically_normal();
  fs::path full = (dir / name).lexically_normal();
  if (ec || full.filename() != name || (full.parent_path() / "") != dir) {
    return failf("bus-traffic file {} is not inside {}", name, logPath_);
  }

  if (settings_.maxOpenFiles > 0 && writers_.size() >= settings_.maxOpenFiles) {
    // The index entry goes first, because its key is read from the node that pop_back destroys. A
    // maxOpenFiles of 0 turns the bound off.
    index_.erase(writers_.back().bus);
    writers_.pop_back();
  }
  log::RotatingGzipFile::Settings fileSettings;
  fileSettings.path = full.string();
  fileSettings.maxBytes = settings_.maxBytes;
  fileSettings.maxBackups = settings_.maxBackups;
  fileSettings.maxAgeDays = settings_.maxAgeDays;
  fileSettings.compress = false;
  fileSettings.clock = settings_.clock;
  writers_.push_front(Writer{line.Bus, full.string(),
                             std::make_unique<log::RotatingGzipFile>(std::move(fileSettings)),
                             false});
  index_[line.Bus] = writers_.begin();
  return writers_.begin();
}

Status HardwareLogFiles::Append(const HardwareLog& line) {
  std::lock_guard lock(mutex_);
  auto writer = TRY(WriterFor(line));
  std::string text = fmt::format("{}\t{}\t{}\t{}\n", LocalMillisStamp(Now()), line.Protocol,
                                 line.Direction, line.Data);
  // A line this long would not fit even in an empty file. Returning here writes no part of it.
  if (text.size() > settings_.maxBytes) {
    return failf("bus-traffic line of {} bytes exceeds the file limit of {} bytes", text.size(),
                 settings_.maxBytes);
  }
  if (!writer->written) {
    std::error_code ec;
    fs::create_directories(logPath_, ec);
    if (ec) return failf("cannot create bus-traffic log directory {}: {}", logPath_, ec.message());
  }
  TRY(writer->file->Write(text));
  // Set only after a successful write, so that after a failure the next line tries to create the
  // directory again.
  writer->written = true;
  return ok();
}

std::string HardwareLogFiles::PathOf(const std::string& bus) const {
  std::lock_guard lock(mutex_);
  auto found = index_.find(bus);
  return found == index_.end() ? std::string() : found->second->path;
}

size_t HardwareLogFiles::OpenWriters() const {
  std::lock_guard lock(mutex_);
  return writers_.size();
}

}  // namespace zorian::service::eventlog
