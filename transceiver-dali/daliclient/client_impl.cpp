/*
 * Turns lamp operations into two-byte forward frames for one LW14 module and reads one-byte
 * answers back. A public call checks its numbers, computes the address byte and goes through send,
 * or through performDeviceQueryWithRetry for a query; both paths wait for a ready module before
 * they write. mu_ is not recursive, so a method that calls another locking method must not hold it
 * at that moment. Failures travel up through TRY, and a damaged answer is the one failure that is
 * tried again. ModuleClients keeps one client per module address.
 */
#include "transceiver-dali/daliclient/client_impl.h"

#include <fmt/format.h>

#include <thread>

#include "core/pkg/logger/logger.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {

namespace {

// Answers of QUERY DEVICE TYPE and QUERY NEXT DEVICE TYPE with a meaning of
// their own.
constexpr uint8_t kNoMoreDeviceTypes = 254;
// This answer is no type itself; the types must then be fetched one by one with
// kQueryNextDeviceType.
constexpr uint8_t kSeveralDeviceTypes = 255;
// A scene level answer of 255: the device is not in the scene.
constexpr uint8_t kNotInScene = 255;

// Prints the bytes in decimal: 0x14, 0x80, 0x00 gives "[20 128 0]".
std::string formatBytes(std::span<const uint8_t> bytes) {
  std::vector<int> numbers(bytes.begin(), bytes.end());
  return fmt::format("[{}]", fmt::join(numbers, " "));
}

// Must run before the address formulas below cast to a byte. With an address of at most 63, 2 * a
// + 1 ends at 127, just under the group addresses that start at 0x80.
Status checkDevice(int64_t address) {
  if (address < 0 || address > kMaxDeviceAddress) return fail(ErrInvalidDALIDeviceAddress);
  return ok();
}
Status checkGroup(int64_t group) {
  if (group < 0 || group > kMaxGroupNumber) return fail(ErrInvalidDALIGroupAddress);
  return ok();
}
Status checkScene(int64_t scene) {
  if (scene < 0 || scene > kMaxSceneNumber) return fail(ErrInvalidDALISceneNumber);
  return ok();
}
Status checkLevel(int64_t level) {
  if (level < 0 || level > 255) return fail(ErrInvalidDALILevel);
  return ok();
}
Status checkCommand(int64_t command) {
  if (command < 0 || command > 255) return fail(ErrInvalidDALICommand);
  return ok();
}

// Address bytes of forward frames; bit 0 set: a command or query follows.
uint8_t deviceDAPC(int64_t a) { return static_cast<uint8_t>(2 * a); }
// Device 10 gives 21 (0x15).
uint8_t deviceCommand(int64_t a) { return static_cast<uint8_t>(2 * a + 1); }
// Group 15 gives 0x9E here and 0x9F in groupCommand, the top of the group range.
uint8_t groupDAPC(int64_t g) { return static_cast<uint8_t>(0x80 + 2 * g); }
uint8_t groupCommand(int64_t g) { return static_cast<uint8_t>(0x81 + 2 * g); }
constexpr uint8_t kBroadcastDAPC = 0xFE;
constexpr uint8_t kBroadcastCommand = 0xFF;

}  // namespace

ClientImpl::ClientImpl(i2c::Bus& bus, uint16_t address, ClientTiming timing)
    : bus_(bus), address_(address), timing_(std::move(timing)) {}

void ClientImpl::sleep(std::chrono::milliseconds d) const {
  if (timing_.sleep) {
    timing_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<uint8_t> ClientImpl::readStatus() {
  const uint8_t reg = kLW14StatusRegister;
  uint8_t status = 0;
  // One transfer writes the register number and reads the byte back.
  TRY(bus_.Tx(address_, {&reg, 1}, {&status, 1}));
  return status;
}

// Sleeps before each status read, so even a ready module costs one interval; with the default
// timing the wait gives up after 100 x 10 ms, about a second.
Status ClientImpl::waitForReady() {
  uint8_t status = 0;
  for (int poll = 0; poll < timing_.polls; ++poll) {
    sleep(timing_.pollInterval);
    status = TRY(readStatus());
    log::Tracef("wait for ready: status: 0x{:x}", status);
    // Tested before the busy bit, so a status of 0xC0 ends the wait with the fault instead of
    // polling on.
    if (status & kLW14StatusBusFault) return fail(ErrLW14BusFault);
    if (!(status & kLW14StatusBusy)) return ok();
  }
  log::Warningf("dali bus addr 0x{:x} timeout (ready): status: 0x{:x}", address_, status);
  return fail(ErrTimeout);
}

// Follows writeFrame of a query under the same lock. A frame error must be told apart from the
// other failures here, because performDeviceQueryWithRetry repeats the query for that error alone.
Status ClientImpl::waitForValidData() {
  uint8_t status = 0;
  for (int poll = 0; poll < timing_.polls; ++poll) {
    sleep(timing_.pollInterval);
    status = TRY(readStatus());
    log::Tracef("wait for valid data: status: 0x{:x}", status);
    if (status & kLW14StatusBusFault) return fail(ErrLW14BusFault);
    if (status & kLW14StatusFrameError) return fail(ErrLW14FrameError);
    // Both bits are needed: 0x08 or 0x01 alone keeps the loop polling.
    if ((status & kLW14StatusValidAnswer) == kLW14StatusValidAnswer) return ok();
    // Neither busy nor holding any byte: no gear answered. Ending here spares an absent device the
    // remaining polls.
    if (status == 0) return fail(ErrDALIDeviceNotFound);
  }
  log::Warningf("dali bus addr 0x{:x} timeout (valid data): status: 0x{:x}", address_, status);
  return fail(ErrTimeout);
}

// Does not wait by itself: the caller runs waitForReady first, in the same hold of mu_.
Status ClientImpl::writeFrame(uint8_t addressByte, uint8_t dataByte) {
  const std::array<uint8_t, 3> frame{kLW14CommandRegister, addressByte, dataByte};
  return bus_.Tx(address_, frame, {});
}

// The ready wait comes first, so a module that stays busy or reports a bus fault gives an error
// here, not its status byte.
Result<uint8_t> ClientImpl::ReadLW14Status() {
  std::lock_guard lock(mu_);
  TRY(waitForReady());
  return readStatus();
}

Result<std::array<uint8_t, 3>> ClientImpl::ReadLW14Command() {
  std::lock_guard lock(mu_);
  TRY(waitForReady());
  const uint8_t reg = kLW14CommandRegister;
  std::array<uint8_t, 3> bytes{};
  TRY(bus_.Tx(address_, {&reg, 1}, bytes));
  return bytes;
}

Status ClientImpl::send(uint8_t addressByte, uint8_t dataByte) {
  std::lock_guard lock(mu_);
  TRY(waitForReady());
  return writeFrame(addressByte, dataByte);
}

Status ClientImpl::SendCommandBroadcast(int64_t command) {
  TRY(checkCommand(command));
  return send(kBroadcastCommand, static_cast<uint8_t>(command));
}

Status ClientImpl::SendCommandToDevice(int64_t address, int64_t command) {
  TRY(checkDevice(address));
  TRY(checkCommand(command));
  return send(deviceCommand(address), static_cast<uint8_t>(command));
}

Status ClientImpl::SendCommandToGroup(int64_t group, int64_t command) {
  TRY(checkGroup(group));
  TRY(checkCommand(command));
  return send(groupCommand(group), static_cast<uint8_t>(command));
}

Status ClientImpl::SendDAPCBroadcast(int64_t level) {
  TRY(checkLevel(level));
  return send(kBroadcastDAPC, static_cast<uint8_t>(level));
}

Status ClientImpl::SendDAPCToDevice(int64_t address, int64_t level) {
  TRY(checkDevice(address));
  TRY(checkLevel(level));
  return send(deviceDAPC(address), static_cast<uint8_t>(level));
}

Status ClientImpl::SendDAPCToGroup(int64_t group, int64_t level) {
  TRY(checkGroup(group));
  TRY(checkLevel(level));
  return send(groupDAPC(group), static_cast<uint8_t>(level));
}

Status ClientImpl::SendScene(int64_t scene) {
  TRY(checkScene(scene));
  // Scene 3 gives 16 + 3 = 19 (0x13). checkScene keeps the sum within 16 to 31; a larger number
  // would become a different command.
  return send(kBroadcastCommand, static_cast<uint8_t>(kCommandGoToScene + scene));
}

// One attempt at a query. The address arrives already cut to a byte, so the public readers call
// checkDevice before they come here.
Result<uint8_t> ClientImpl::performDeviceQuery(uint8_t device, DALIQuery query) {
  // Reading the command register first drops whatever frame it still holds,
  // so the answer read below is this query's.
  auto dump = TRY(ReadLW14Command());
  log::Tracef("command dump: {}", formatBytes(dump));

  // Taken only now because ReadLW14Command locks the same mutex. It is held until the answer is
  // read, so no other caller's frame can come between query and answer.
  std::lock_guard lock(mu_);
  TRY(waitForReady());
  TRY(writeFrame(deviceCommand(device), query));
  TRY(waitForValidData());
  const uint8_t reg = kLW14CommandRegister;
  std::array<uint8_t, 3> answer{};
  TRY(bus_.Tx(address_, {&reg, 1}, answer));
  log::Debugf("dali client: addr {}: query 0x{:x}: result: {}", device, query, formatBytes(answer));
  // The answer is a single byte, the first of the three.
  return answer[0];
}

Result<uint8_t> ClientImpl::performDeviceQueryWithRetry(uint8_t device, DALIQuery query) {
  for (int attempt = 0; attempt < maxRetries_; ++attempt) {
    auto answer = performDeviceQuery(device, query);
    // Success and errors other than a frame error leave at once. Each new attempt runs the whole
    // query again, dump included.
    if (answer || !(answer.error() == ErrLW14FrameError)) return answer;
    log::Warningf("dali client: bus 0x{:X}: frame error, retrying: {}/{}", address_, attempt,
                  maxRetries_);
  }
  return fail(ErrLW14FrameError);
}

Result<ActualLevel> ClientImpl::ReadDeviceActualLevel(int64_t address) {
  TRY(checkDevice(address));
  auto level = TRY(performDeviceQueryWithRetry(address, kQueryActualLevel));
  return ActualLevel{level, level != 0 && level != 255};
}

Result<std::vector<uint8_t>> ClientImpl::ReadDeviceGroups(int64_t address) {
  TRY(checkDevice(address));
  auto low = TRY(performDeviceQueryWithRetry(address, kQueryGroups0To7));
  auto high = TRY(performDeviceQueryWithRetry(address, kQueryGroups8To15));
  std::vector<uint8_t> groups;
  for (uint8_t bit = 0; bit < 8; ++bit) {
    // The two halves are merged bit by bit, which gives the interleaved order: low 0x80 and high
    // 0x02 yield 9 (bit 1), then 7 (bit 7).
    if (low & (1u << bit)) groups.push_back(bit);
    if (high & (1u << bit)) groups.push_back(bit + 8);
  }
  return groups;
}

// Sends 16 queries, 0xB0 to 0xBF. One that fails ends the read, and the levels collected so far
// are dropped.
Result<std::map<uint8_t, uint8_t>> ClientImpl::ReadDeviceScenes(int64_t address) {
  TRY(checkDevice(address));
  std::map<uint8_t, uint8_t> scenes;
  for (uint8_t scene = 0; scene <= kMaxSceneNumber; ++scene) {
    auto level = TRY(performDeviceQueryWithRetry(address, kQuerySceneLevel + scene));
    // Level 0 is kept: the device is in the scene and goes dark with it.
    if (level != kNotInScene) scenes[scene] = level;
  }
  return scenes;
}

Result<uint8_t> ClientImpl::ReadDeviceStatus(int64_t address) {
  TRY(checkDevice(address));
  return performDeviceQueryWithRetry(address, kQueryStatus);
}

Result<std::vector<DALIDeviceType>> ClientImpl::ReadDeviceTypes(int64_t address) {
  TRY(checkDevice(address));
  auto first = TRY(performDeviceQueryWithRetry(address, kQueryDeviceType));
  if (first == kNoMoreDeviceTypes) return std::vector<DALIDeviceType>{};
  // Any other value is the device's single type, and no further query is needed.
  if (first != kSeveralDeviceTypes) return std::vector<DALIDeviceType>{first};
  std::vector<DALIDeviceType> types;
  // The closing 254 counts as an answer too, so with a limit of 32 a list of up to 31 types is
  // returned.
  for (int answers = 0; answers < kMaxNextDeviceTypes; ++answers) {
    auto next = TRY(performDeviceQueryWithRetry(address, kQueryNextDeviceType));
    if (next == kNoMoreDeviceTypes) return types;
    types.push_back(next);
  }
  return fail(wrap(ErrInvalidDALIDeviceType,
                   fmt::format("dali client: addr {}: no end of the device type list after {} "
                               "answers",
                               address, kMaxNextDeviceTypes)));
}

// Two transactions, a level query and a command, each taking the lock itself. The address is
// checked by ReadDeviceActualLevel before anything is sent.
Result<bool> ClientImpl::ToggleDeviceState(int64_t address) {
  auto actual = TRY(ReadDeviceActualLevel(address));
  if (actual.on) {
    TRY(SendCommandToDevice(address, kCommandOff));
    return false;
  }
  TRY(SendCommandToDevice(address, kCommandRecallMaxLevel));
  return true;
}

ModuleClients::ModuleClients(i2c::Bus& bus, ClientTiming timing)
    : bus_(bus), timing_(std::move(timing)) {}

Result<Client*> ModuleClients::For(int64_t address) {
  // Checked before the cast to 16 bits, where 65568 would turn into 0x20, another module's
  // address.
  if (address < 0 || address > 0x7F) return failf("invalid LW14 module address: {}", address);
  std::lock_guard lock(mu_);
  auto& client = clients_[static_cast<uint16_t>(address)];
  // Creating a client sends nothing on the bus, so a missing module shows up at its first
  // operation. The map owns the client; callers must not delete the pointer.
  if (!client) client = std::make_unique<ClientImpl>(bus_, static_cast<uint16_t>(address), timing_);
  return client.get();
}

}  // namespace zorian::dali
