#include "core/internal/embedded/embedded_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/pkg/sharedtypes/device_template.h"

namespace zorian::embedded {
namespace {

TEST(EmbeddedFilesTest, HoldsTheFiveDALITemplatesByteForByte) {
  const std::vector<std::string> want = {
      "/devices/dali/group_bistable.json", "/devices/dali/group_dimmable.json",
      "/devices/dali/light_bistable.json", "/devices/dali/light_dimmable.json",
      "/devices/dali/scene_controller.json"};
  EXPECT_EQ(Paths(), want);
  for (const auto& path : want) {
    SCOPED_TRACE(path);
    auto data = ReadFile(path);
    ASSERT_TRUE(data) << data.error().message();
    std::ifstream in(std::string(ZORIAN_EMBEDDED_DIR) + path, std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    EXPECT_EQ(std::string(*data), source.str());
    auto decoded = DecodeDeviceTemplate(*data);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  }
}

TEST(EmbeddedFilesTest, MissingFile) {
  auto data = ReadFile("/devices/dali/broadcast.json");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "open /devices/dali/broadcast.json: file does not exist");
}

}  // namespace
}  // namespace zorian::embedded
