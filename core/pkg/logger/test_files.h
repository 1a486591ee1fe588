#pragma once
// Small file helpers for the logger's tests.

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/pkg/utils/files.h"

namespace zorian::log::testfiles {

inline std::string MakeTempDir() {
  std::string pattern = ::testing::TempDir() + "logger_test_XXXXXX";
  char* dir = mkdtemp(pattern.data());
  EXPECT_NE(dir, nullptr);
  return pattern;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The decompressed content of a gzip file; fails the test when it is not one.
inline std::string Gunzip(const std::string& path) {
  std::string raw = utils::ReadFile(path).value_or("");
  EXPECT_GE(raw.size(), 2u);
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f ||
      static_cast<unsigned char>(raw[1]) != 0x8b) {
    ADD_FAILURE() << path << " is not gzip";
    return {};
  }
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "gzip stream of " << path << " is damaged";
  gzclose(f);
  return out;
}

}  // namespace zorian::log::testfiles
