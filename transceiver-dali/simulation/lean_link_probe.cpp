// A program of the LW14 client and the simulated modules alone, so that the
// shared libraries they bring along can be read with ldd. Given a population
// file it lists the control gear that answers on each module.

#include <cstdio>

#include "core/pkg/i2c/bus.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-dali/daliclient/client_impl.h"
#include "transceiver-dali/simulation/simulated_dali_bus.h"

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  zorian::log::SetLevel(zorian::log::Level::Warning);
  zorian::i2c::Registry registry;
  auto simulated = zorian::dali::sim::RegisterSimulatedDALIBus(registry, argv[1]);
  if (!simulated) {
    std::fprintf(stderr, "%s\n", simulated.error().message().c_str());
    return 2;
  }
  auto bus = registry.Open(zorian::dali::kLW14BusName);
  if (!bus) {
    std::fprintf(stderr, "%s\n", bus.error().message().c_str());
    return 2;
  }
  zorian::dali::ModuleClients clients(**bus);
  for (const auto& [address, module] : simulated->modules) {
    auto client = clients.For(address);
    if (!client) return 2;
    for (int device = 0; device <= zorian::dali::kMaxDeviceAddress; ++device) {
      if ((*client)->ReadDeviceStatus(device)) std::printf("0x%x %d\n", address, device);
    }
  }
  return 0;
}
