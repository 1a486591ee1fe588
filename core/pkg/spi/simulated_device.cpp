/*
 * Checks each transfer against the size limits, records the written bytes and passes them to the
 * peripheral, all within one call. One mutex covers the closed flag, the record and the peripheral
 * call, so the record has the order in which the peripheral saw the transfers. Closing refuses
 * later non-empty transfers but leaves the record readable.
 */
#include "core/pkg/spi/simulated_device.h"

#include <algorithm>

namespace zorian::spi {

SimulatedDevice::SimulatedDevice(std::string name, std::shared_ptr<Peripheral> peripheral,
                                 Settings settings)
    : name_(std::move(name)), peripheral_(std::move(peripheral)), settings_(settings) {}

Status SimulatedDevice::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) {
  if (write.size() > settings_.maxTransfer)
    return failf("spidev: {}: transfer of {} bytes exceeds {}", name_, write.size(),
                 settings_.maxTransfer);
  if (!read.empty() && read.size() != write.size())
    return failf("spidev: {}: read of {} bytes for a write of {}", name_, read.size(),
                 write.size());
  // An empty write succeeds even after Close and is neither recorded nor passed on.
  if (write.empty()) return ok();
  std::lock_guard lock(mu_);
  if (closed_) return failf("spidev: {} is closed", name_);
  transfers_.emplace_back(write.begin(), write.end());
  // Clears what the caller's buffer held before, which would otherwise look like an answer when
  // the peripheral is null or stays silent.
  std::fill(read.begin(), read.end(), 0);
  if (peripheral_) peripheral_->Receive(write, read);
  return ok();
}

Status SimulatedDevice::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return ok();
}

std::vector<std::vector<uint8_t>> SimulatedDevice::Transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

void SimulatedDevice::ClearTransfers() {
  std::lock_guard lock(mu_);
  transfers_.clear();
}

bool SimulatedDevice::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zorian::spi
