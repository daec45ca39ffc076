// Every kept fuzz input (fuzz/seeds/<target>/ and fuzz/regressions/<target>/)
// through the same body its fuzzer runs, in the normal sanitizer build: a crash
// once found and fixed stays fixed, and the seeds stay valid inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;
using Body = int (*)(const uint8_t*, size_t);

const std::map<std::string, Body>& Bodies() {
  static const std::map<std::string, Body> bodies = {
      {"config_fuzz", fuzz::ConfigInput},     {"decode_fuzz", fuzz::DecodeInput},
      {"modbus_fuzz", fuzz::ModbusInput},     {"settings_fuzz", fuzz::SettingsInput},
      {"stream_fuzz", fuzz::StreamInput},     {"rtu_client_fuzz", fuzz::RtuClientInput},
  };
  return bodies;
}

const char* const kKept[] = {"seeds", "regressions"};

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : kKept) {
    const fs::path dir = fs::path(MRT_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public testing::TestWithParam<std::string> {};

TEST_P(Replay, KeptInputsRunClean) {
  const Body body = Bodies().at(GetParam());
  const auto inputs = Inputs(GetParam());
  if (inputs.empty()) GTEST_SKIP() << "no kept inputs for " << GetParam();
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    ASSERT_TRUE(in) << p;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly as long as the input, as libFuzzer hands it over, so that a read
    // past its end is caught here too. A crash ends the run: the last name
    // printed is the input.
    auto buf = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.get());
    std::fprintf(stderr, "replay %s\n", p.c_str());
    EXPECT_EQ(body(buf.get(), bytes.size()), 0) << p;
  }
}

std::vector<std::string> Targets() {
  std::vector<std::string> names;
  for (const auto& [name, body] : Bodies()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(Targets()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// A folder of kept inputs without a body here would silently go unreplayed.
TEST(ReplayFolders, EveryTargetWithKeptInputsIsReplayed) {
  for (const char* kind : kKept) {
    const fs::path dir = fs::path(MRT_FUZZ_DIR) / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_directory()) {
        EXPECT_TRUE(Bodies().count(e.path().filename().string())) << e.path();
      }
    }
  }
}

}  // namespace
