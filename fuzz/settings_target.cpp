// The bootstrap settings from hostile bytes, through the same loader the process
// entry uses (LoadSettingsFrom: flags, environment, the YAML file, decoding into
// the record), but never through LoadConfig, which ends the process on a bad
// input. Input layout, so that seeds stay readable:
//   line 1: command-line arguments, separated by spaces
//   line 2: environment variables NAME=VALUE, separated by spaces
//   rest:   the settings file
// The directory flag always names a private temporary directory holding the
// file: a fuzzed one could send the loader anywhere on the machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config.h"
#include "driver/settings.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "utils/numberx/parse.h"

namespace fuzz {
namespace {

namespace settings = driver::settings;

std::vector<std::string> splitSpaces(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > start) out.emplace_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

std::string_view takeLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  return line;
}

// The directory the file is written to, made once per process.
const std::string& configDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mrt-settings-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return tmpl;
  }();
  return dir;
}

// The number parsers on their own: every value of the file and the environment
// goes through them, and their results must stay within the width asked for.
void checkNumbers(const std::string& s) {
  for (int bits : {8, 16, 32, 64}) {
    if (auto i = settings::ParseInt(s, bits)) {
      const int64_t lim = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      Check(*i <= lim && *i >= -lim - 1, "ParseInt beyond its width");
    } else {
      Check(!i.error().Text().empty(), "ParseInt error without text");
    }
    if (auto u = settings::ParseUint(s, bits)) {
      Check(bits == 64 || *u < (uint64_t{1} << bits), "ParseUint beyond its width");
    }
  }
  auto d = settings::ParseDuration(s);
  if (!d) {
    Check(d.error().Text().rfind("time: ", 0) == 0, "duration error without its prefix");
  } else if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) {
    auto n = settings::ParseInt(s, 64);
    Check(n && *n == d->count(), "a plain number is not taken as nanoseconds");
  }
  (void)numberx::ParseBool(s);
}

}  // namespace

int SettingsInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view argLine = takeLine(in);
  const std::string_view envLine = takeLine(in);
  const std::string_view file = in;

  const std::string& dir = configDir();
  std::vector<std::string> args{"--config=" + dir};
  for (std::string& a : splitSpaces(argLine)) {
    // Only the file written here may be read.
    if (a.rfind("--config", 0) == 0 || a == "--") continue;
    checkNumbers(a);
    args.push_back(std::move(a));
  }
  std::map<std::string, std::string> env;
  for (const std::string& kv : splitSpaces(envLine)) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    checkNumbers(kv.substr(eq + 1));
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  {
    std::ofstream out(dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    Check(out.good(), "cannot write the settings file");
  }

  auto loaded = driver::LoadSettingsFrom(args, env, "settings_fuzz");
  if (!loaded) {
    const driver::LoadError& e = loaded.error();
    if (e.step == driver::LoadStep::Flags) {
      Check(e.ExitStatus() == 2, "a bad command line does not exit with 2");
      Check(e.usage.rfind("Usage of settings_fuzz:", 0) == 0, "no flag list for a bad command line");
    } else {
      Check(e.ExitStatus() == 1, "a bad settings file does not exit with 1");
      Check(!e.Message().empty() && !e.text.empty(), "a failed load without its message");
    }
    return 0;
  }
  // What the process does with the record and the store once loaded.
  (void)driver::Describe(loaded->cfg);
  const settings::Store& store = *loaded->store;
  for (const char* key : {"driver.timeout", "driver.idle", "driver.sleep", "driver.delay"}) (void)store.GetInt(key);
  for (const std::string& key : store.AllKeys()) (void)store.Get(key);
  return 0;
}

}  // namespace fuzz
