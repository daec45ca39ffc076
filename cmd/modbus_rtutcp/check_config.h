// The operator's dry run: reads a driver configuration document, shows what the
// daemon would make of it (each device's effective settings, its tags and the
// block reads of one poll) and every problem found, with the key it concerns.
// It runs nothing and connects to nothing.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/services/device/merge.h"

namespace cmd {

// Checks one document and prints the report to `out`. `keys` are the bootstrap
// driver.* keys that feed the built-in defaults. Returns 0 when the daemon would
// apply the document and no check found an error, 1 otherwise. Warnings (a
// device without tags, settings that make polls fall behind) leave it at 0.
int CheckConfig(std::string_view document, std::FILE* out, const services::BootstrapDriverKeys& keys = {});

// True when the command line asks for the check (`--check-config FILE` or
// `--check-config=FILE`).
bool WantsCheckConfig(int argc, char** argv);

// The command: `--check-config FILE [--config DIR]`, where FILE "-" is standard
// input. With --config the driver.* keys come from DIR's settings file and the
// environment as the daemon reads them; without it from the environment only
// (DRIVER.TIMEOUT, ...). Returns the exit status: 0 or 1 as CheckConfig, 1 when
// the document or the settings cannot be read, 2 for a bad command line.
int CheckConfigCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       std::FILE* out, std::FILE* err);

// The document named on a command line: the file, or standard input for "-".
base::Result<std::string> ReadDocument(const std::string& file);

// The bootstrap driver.* keys as the daemon reads them: from the settings file
// in `dir` and the environment, or from the environment alone without `dir`.
base::Result<services::BootstrapDriverKeys> LoadDriverKeys(const std::optional<std::string>& dir,
                                                           const std::map<std::string, std::string>& env);

// The process's environment variables.
std::map<std::string, std::string> Environment();

// The process's own arguments and environment; nullopt when the command line
// does not ask for the check.
std::optional<int> RunCheckConfig(int argc, char** argv);

}  // namespace cmd
