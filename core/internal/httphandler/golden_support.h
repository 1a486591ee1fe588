#pragma once
// Golden files of the wire records under test/fixtures/wire. The transceiver
// suites read the same files for their fake core, so a change of a record's
// shape shows up here first. ZORIAN_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/pkg/utils/files.h"

namespace zorian::httphandler::routetest {

inline std::string WireFixturePath(const std::string& name) {
  return std::string(ZORIAN_FIXTURE_DIR) + "/wire/" + name;
}

inline std::string ReadFixture(const std::string& path) {
  return utils::ReadFile(path).value_or("");
}

inline void ExpectGolden(const std::string& name, const std::string& body) {
  std::string path = WireFixturePath(name);
  if (std::getenv("ZORIAN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << body;
  }
  EXPECT_EQ(ReadFixture(path), body) << "golden file " << path;
}

}  // namespace zorian::httphandler::routetest
