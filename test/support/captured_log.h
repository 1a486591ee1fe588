#pragma once
// The process text log captured in a private file for the life of the
// object, so a test can read what was logged. The log is put back to its
// defaults (console at trace level) when the capture ends. Captures do not
// nest: the logger is one per process.

#include <string>
#include <string_view>
#include <vector>

namespace zorian::testing {

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string Text() const;
  std::vector<std::string> Lines() const;
  // The lines that contain `part`.
  std::vector<std::string> Lines(std::string_view part) const;
  // How often `part` occurs in the text.
  int Count(std::string_view part) const;
  // Waits up to five seconds until `part` occurs `times` times, for what
  // another thread logs.
  bool WaitFor(std::string_view part, int times = 1) const;

 private:
  std::string path_;
};

}  // namespace zorian::testing
