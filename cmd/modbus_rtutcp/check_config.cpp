/*
 * Runs the configuration dry run from the daemon's command line. RunCheckConfig spots the flag,
 * copies the arguments and the process environment, and hands them to CheckConfigCommand. That
 * function parses the two flags, reads the document, loads the bootstrap driver keys and calls
 * CheckConfig, which reviews the document, writes the report and turns the error count into the
 * exit status. Failures before the review go to the error stream, not into the report.
 */
#include "cmd/modbus_rtutcp/check_config.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/modbus_rtutcp/check_config_review.h"
#include "driver/config.h"
#include "driver/settings.h"

// POSIX array of "NAME=value" strings ending in a null pointer; Environment walks it.
extern char** environ;

namespace cmd {

int CheckConfig(std::string_view document, std::FILE* out, const services::BootstrapDriverKeys& keys) {
  const Review review = ReviewConfig(document, keys);
  const std::string text = ReportText(review);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  // Only errors decide the status; warnings never do. Count returns distinct problems, so repeats
  // folded into `more` do not add to it.
  return review.findings.Count(true) == 0 ? 0 : 1;
}

// ---- the command line ----

bool WantsCheckConfig(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Arguments after "--" are not scanned, so a later "--check-config" there does not trigger the
    // check.
    if (a == "--") break;
    if (a == "--check-config" || a.starts_with("--check-config=")) return true;
  }
  return false;
}

int CheckConfigCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       std::FILE* out, std::FILE* err) {
  std::optional<std::string> file, dir;
  auto usage = [&](const std::string& why) {
    std::fprintf(err, "%s\nusage: modbus_rtutcp --check-config FILE [--config DIR]\n", why.c_str());
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string name;
    for (auto [flag, target] : {std::pair{"--check-config", &file}, std::pair{"--config", &dir}}) {
      if (a == flag || a.starts_with(std::string(flag) + "=")) {
        slot = target;
        name = flag;
      }
    }
    // Anything but the two flags is a usage error with status 2, including "--" itself, since
    // RunCheckConfig passes every argument through.
    if (slot == nullptr) return usage("unknown argument " + a);
    // A longer argument is the "=value" form, and the substring skips the '='. For example,
    // "--config=/etc/d" has a name of 8 characters and yields "/etc/d". When a flag is repeated,
    // its last value wins.
    if (a.size() > name.size()) {
      *slot = a.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      // The separate form takes the next argument whatever it is, even one starting with "--".
      return usage(name + " needs a value");
    }
  }
  // An empty value, as in "--check-config=", counts as no file.
  if (!file || file->empty()) return usage("--check-config needs a file");

  auto document = ReadDocument(*file);
  if (!document) {
    std::fprintf(err, "%s\n", document.error().c_str());
    return 1;
  }
  // Keys are loaded only after the document was read, so an unreadable document fails without
  // touching the settings.
  auto keys = LoadDriverKeys(dir, env);
  if (!keys) {
    std::fprintf(err, "%s\n", keys.error().c_str());
    return 1;
  }
  return CheckConfig(*document, out, *keys);
}

base::Result<std::string> ReadDocument(const std::string& file) {
  std::ostringstream ss;
  if (file == "-") {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) ss.write(buf, static_cast<std::streamsize>(n));
    return ss.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  // Binary mode and rdbuf copy the whole file byte for byte.
  ss << in.rdbuf();
  return ss.str();
}

base::Result<services::BootstrapDriverKeys> LoadDriverKeys(const std::optional<std::string>& dir,
                                                           const std::map<std::string, std::string>& env) {
  std::shared_ptr<const driver::settings::Store> store;
  if (dir) {
    // The directory is passed as a "--config DIR" command line, so the settings load as the
    // daemon's own flags would.
    auto loaded = driver::LoadSettingsFrom({"--config", *dir}, env);
    if (!loaded) return base::Fail(fmt::format("{} {}", loaded.error().Message(), loaded.error().text));
    store = loaded->store;
  } else {
    // With no flags and empty value maps, only the environment can supply the driver.* keys.
    store = std::make_shared<driver::settings::Store>(driver::settings::FlagSet{}, env,
                                                      std::map<std::string, driver::settings::Value>{},
                                                      driver::settings::Value::Map());
  }
  // The braces fill BootstrapDriverKeys in member order: timeout, idle, sleep, delay.
  return services::BootstrapDriverKeys{store->GetInt("driver.timeout"), store->GetInt("driver.idle"),
                                       store->GetInt("driver.sleep"), store->GetInt("driver.delay")};
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    // Splitting at the first '=' lets values contain '='. Entries without '=' are skipped, and
    // emplace keeps the first of two equal names.
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::optional<int> RunCheckConfig(int argc, char** argv) {
  // nullopt tells the caller to go on with normal startup.
  if (!WantsCheckConfig(argc, argv)) return std::nullopt;
  // The program name is dropped; CheckConfigCommand sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  return CheckConfigCommand(args, Environment(), stdout, stderr);
}

}  // namespace cmd
