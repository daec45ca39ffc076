// The effective record of a device: settings merged device over table over
// instance over built-in defaults, tags merged table and device, commands
// inherited from the table, lengths filled in, and automatic addresses lowered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "internal/models/models.h"

namespace services {

// The bootstrap keys "driver.timeout", "driver.idle", "driver.sleep" and
// "driver.delay" as the process read them at start; values below 1 mean not
// given.
struct BootstrapDriverKeys {
  int64_t timeout = 0;  // seconds
  int64_t idle = 0;     // seconds
  int64_t sleep = 0;    // milliseconds
  int64_t delay = 0;    // milliseconds
};

// Built-in defaults, made afresh for every configuration applied.
models::Settings defaultSettings(const BootstrapDriverKeys& keys);

// One level over the next one up: a setting that is absent or zero takes the
// higher level's value; "value" only when absent.
base::Result<models::Settings> settingsMerge(const models::Settings& lower, const models::Settings& higher);

// Whether a level gives a setting in settingsMerge: present and not zero.
template <typename T>
bool settingGiven(const std::optional<T>& v) {
  return v && *v != T{};
}

// The level a device's effective setting comes from in the merge of device
// over table over instance over the built-in defaults.
enum class SettingLevel : uint8_t { Device, Table, Instance, Default };
template <typename T>
SettingLevel settingOrigin(std::optional<T> models::Settings::*field, const models::Settings& device,
                           const models::Settings& table, const models::Settings& instance) {
  if (settingGiven(device.*field)) return SettingLevel::Device;
  if (settingGiven(table.*field)) return SettingLevel::Table;
  if (settingGiven(instance.*field)) return SettingLevel::Instance;
  return SettingLevel::Default;
}

// Effective instance settings: the instance's settings over the defaults.
base::Result<models::Settings> instanceSettings(const models::Settings& instance, const BootstrapDriverKeys& keys);
// Effective table settings: the table's settings over the effective instance settings.
base::Result<models::Settings> tableSettings(const models::Table& table, const models::Settings& instance);
// Effective device record: table id set, settings merged over the effective
// table settings, tags and commands resolved, lengths filled, auto addresses lowered.
base::Result<models::Device> deviceMerge(const models::Table& table, const models::Device& device,
                                         const models::Settings& tableEffective);

// Table tags T and device tags D merged by tag id: a tag on both levels is the
// device's with "fixed", "mod", "tagValue" and "range" falling back to the
// table's. Order: the device's tags first, then the table-only ones.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& table, const std::vector<models::Tag>& device);

// The definition each effective tag of deviceMerge is taken from, in the order
// of the effective list: the device's own list (its last definition of an id
// wins) or the table's (its first definition wins). With "overWrite" the
// device's list as it is.
struct TagOrigin {
  bool device = false;
  size_t index = 0;  // in the device's or the table's list
};
std::vector<TagOrigin> tagOrigins(const models::Table& table, const models::Device& device,
                                  const models::Settings& deviceEffective);

// Builds every device's effective record in document order (tables without
// devices skipped) and hands each to `sink` as soon as it is built. The first
// failure stops the walk and is returned; the records handed over before it stay
// with the caller.
base::Result<void> effectiveDevices(const models::Config& config, const BootstrapDriverKeys& keys,
                                    const std::function<void(models::Device&&)>& sink);
// The same, collected into a list.
base::Result<std::vector<models::Device>> effectiveDevices(const models::Config& config,
                                                           const BootstrapDriverKeys& keys);

}  // namespace services
