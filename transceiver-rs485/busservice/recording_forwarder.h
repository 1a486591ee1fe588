/*
 * Appends each PostHardwareLog call to a vector in call order, under a mutex, and discards PostLog
 * messages, so that a test can compare the traffic as whole records.
 */
#pragma once
// A trace forwarder for tests: keeps every bus-traffic record it is handed.

#include <mutex>
#include <string>
#include <vector>

#include "transceiver-common/coreclient/zorian_logger.h"

namespace zorian::rs485 {

struct RecordingForwarder : transceiver::ZorianLogger {
  struct Record {
    std::string protocol, direction, bus, data;
    bool operator==(const Record&) const = default;
  };
  void PostHardwareLog(const std::string& protocol, const std::string& direction,
                       const std::string& bus, const std::string& data) override {
    std::lock_guard lock(mu);
    records.push_back({protocol, direction, bus, data});
  }
  void PostLog(const std::string&, int, const std::string&, const Map<Dynamic>&) override {}
  // Returns a copy made under the lock, so the caller can go through it while another thread still
  // posts.
  std::vector<Record> Records() {
    std::lock_guard lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<Record> records;
};

}  // namespace zorian::rs485
