/*
 * Compares the embedded files with their sources under ZORIAN_EMBEDDED_DIR, first the list of
 * paths, then the bytes of each file.
 */
#include "core/internal/embedded/embedded_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/utils/files.h"

namespace zorian::embedded {
namespace {

TEST(EmbeddedFilesTest, HoldsTheFiveDALITemplatesByteForByte) {
  // Written in sorted order, because it is compared with what Paths gives.
  const std::vector<std::string> want = {
      "/devices/dali/group_bistable.json", "/devices/dali/group_dimmable.json",
      "/devices/dali/light_bistable.json", "/devices/dali/light_dimmable.json",
      "/devices/dali/scene_controller.json"};
  std::vector<std::string> templates;
  for (const auto& path : Paths())
    if (path.rfind("/devices/", 0) == 0) templates.push_back(path);
  EXPECT_EQ(templates, want);
  for (const auto& path : want) {
    SCOPED_TRACE(path);
    auto data = ReadFile(path);
    ASSERT_TRUE(data) << data.error().message();
    // An unreadable source counts as empty and so fails against embedded data that is not.
    EXPECT_EQ(std::string(*data),
              utils::ReadFile(std::string(ZORIAN_EMBEDDED_DIR) + path).value_or(""));
    // Equal bytes do not show that a template is usable, so each must decode too.
    auto decoded = DecodeDeviceTemplate(*data);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  }
}

// Every image under icons/ of the source tree, and nothing else there.
TEST(EmbeddedFilesTest, HoldsTheIconImagesByteForByte) {
  std::vector<std::string> want;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZORIAN_EMBEDDED_DIR) + "/icons"))
    if (entry.path().extension() == ".png")
      want.push_back("/icons/" + entry.path().filename().string());
  // directory_iterator promises no order, while Paths is sorted.
  std::sort(want.begin(), want.end());
  // Without this check, an empty source directory and no embedded icons would agree and the test
  // would pass.
  ASSERT_FALSE(want.empty());
  std::vector<std::string> icons;
  for (const auto& path : Paths())
    if (path.rfind("/icons/", 0) == 0) icons.push_back(path);
  EXPECT_EQ(icons, want);
  for (const auto& path : want) {
    SCOPED_TRACE(path);
    auto data = ReadFile(path);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(std::string(*data),
              utils::ReadFile(std::string(ZORIAN_EMBEDDED_DIR) + path).value_or(""));
  }
}

TEST(EmbeddedFilesTest, MissingFile) {
  // The directory exists among the embedded paths but this name does not, so a match by prefix
  // would be caught.
  auto data = ReadFile("/devices/dali/broadcast.json");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "open /devices/dali/broadcast.json: file does not exist");
}

}  // namespace
}  // namespace zorian::embedded
