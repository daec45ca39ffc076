// The layered settings store behind the bootstrap record: long-form command-line
// flags, environment variables, a YAML file and built-in defaults, looked up by
// case-insensitive dotted keys ("driverGrpc.host" == "drivergrpc.host").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace driver::settings {

// One settings value as the YAML file gives it, or a text from a flag or the
// environment. Map keys are lower-cased.
struct Value {
  // Out of line: clang cannot instantiate the map's pair<string, Value> while
  // Value is still incomplete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // integers above the int64 range
  double f = 0;
  std::string s;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;

  static Value Text(std::string s);
  static Value Integer(int64_t i);
  static Value Boolean(bool b);
  static Value Map();

  bool IsNull() const { return kind == Kind::Null; }
  bool IsMap() const { return kind == Kind::Map; }
  // A direct child of a map by lower-cased key, or nullptr.
  const Value* Child(std::string_view key) const;
  Value* Child(std::string_view key);
  // A short type word for error texts ("int", "string", "map", ...).
  const char* TypeName() const;
};

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// A Go-style duration: a sequence of numbers with units ns, us (µs, μs), ms, s,
// m, h ("1m30s", "1.5h", "-2s"). A plain integer is nanoseconds.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Integer texts as the settings accept them: an optional sign,
// then decimal, 0x hex, 0o/0 octal or 0b binary, '_' between digits; bits is the
// width of the target. Errors read like `strconv.ParseInt: parsing "x": invalid syntax`.
base::Result<int64_t> ParseInt(std::string_view s, int bits);
base::Result<uint64_t> ParseUint(std::string_view s, int bits);

// Long-form flags only: "--name=value" or "--name value". Text flags only.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string def;
    std::string usage;
  };
  void Define(std::string name, std::string def, std::string usage);

  // Parses the arguments after the program name. Positional arguments are
  // ignored; "--" ends the flags. Sets HelpRequested() for -h / --help.
  base::Result<void> Parse(const std::vector<std::string>& args);
  bool HelpRequested() const { return help_; }

  const std::vector<Flag>& Flags() const { return flags_; }
  // The value given on the command line, or nullopt when the flag was not given.
  std::optional<std::string> Given(std::string_view name) const;
  // The given value or the default.
  std::string Get(std::string_view name) const;

  // "Usage of prog:" and one line per flag, sorted by name.
  std::string Usage(std::string_view prog) const;

 private:
  std::vector<Flag> flags_;
  std::map<std::string, std::string> given_;
  bool help_ = false;
};

// Parses a YAML document into a Value: a map (empty for an empty document).
// Plain scalars resolve to null, bool, int, float or text; quoted ones stay text.
// The error text starts with "While parsing config: ".
base::Result<Value> ParseYaml(std::string_view text);

// Finds "<name>.<ext>" for the known extensions in order, then the bare name, in
// `dir` (a leading $VAR is expanded from `env`; relative to the working directory).
base::Result<std::string> FindConfigFile(std::string_view dir, std::string_view name,
                                         const std::map<std::string, std::string>& env);

// The merged view. Precedence per key: a flag given on the command line, the
// environment (the key upper-cased, dots kept; empty counts as unset), the file,
// the defaults, the flag's default.
class Store {
 public:
  Store() = default;
  Store(FlagSet flags, std::map<std::string, std::string> env, std::map<std::string, Value> defaults, Value file);

  // The value of one key from the layers, or nullopt.
  std::optional<Value> Get(std::string_view key) const;
  // Every key known from the defaults, the flags or the file (lower-cased, sorted).
  std::vector<std::string> AllKeys() const;
  // The nested map of every known key that has a value.
  Value AllSettings() const;
  // The value of a key as an integer; 0 when absent or not a number.
  int64_t GetInt(std::string_view key) const;

 private:
  bool ShadowedInFile(const std::vector<std::string>& path) const;

  FlagSet flags_;
  std::map<std::string, std::string> env_;
  std::map<std::string, Value> defaults_;  // flat, lower-cased keys
  Value file_ = Value::Map();
};

}  // namespace driver::settings
