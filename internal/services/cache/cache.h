// The pool of gateway connections (one per TCP address) and the device registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "internal/models/models.h"
#include "internal/services/client/handler.h"

namespace asio {
class io_context;
}

namespace services {

// Gateway connections by address. Lives on the gateway reactor: every method
// runs there, so the map needs no lock. A dial runs outside any lock and at
// most one dial per address is in flight; callers that ask meanwhile wait for it.
class cacheHandle {
 public:
  explicit cacheHandle(asio::io_context& io);
  ~cacheHandle();

  // The connection for the device's address, dialled on first use. A failed
  // dial is returned and nothing is cached, so the next call dials again.
  // A caller of an older configuration (`generation` below the pool's) is
  // handed a connection of its own that the pool does not keep: the pool holds
  // only connections made with the settings in force.
  asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> get(models::Settings settings);
  asio::awaitable<base::Result<std::shared_ptr<ModbusRTUTCPHandler>>> get(models::Settings settings,
                                                                        uint64_t generation);
  // Bumped by every clear.
  uint64_t generation() const { return generation_; }
  // The connection already in the pool for an address (AddressText), without
  // a coroutine: the poll's usual case. Null when there is none yet.
  std::shared_ptr<ModbusRTUTCPHandler> find(const std::string& address) const {
    auto it = handlers_.find(address);
    return it == handlers_.end() ? nullptr : it->second;
  }
  // Closes every connection (concurrently, each within its time limit) and empties the pool.
  asio::awaitable<void> clear(base::Context ctx);

  size_t size() const { return handlers_.size(); }

  // Each gateway address asked for since the last clear, with its figures.
  struct Figures {
    std::string host;
    GatewayStats stats;
    bool connected = false;
    std::optional<models::Settings> settings;  // of the connection in the pool
  };
  std::vector<Figures> figures() const;

  struct Dial;

 private:
  asio::io_context& io_;
  std::map<std::string, std::shared_ptr<ModbusRTUTCPHandler>> handlers_;
  std::map<std::string, std::shared_ptr<Dial>> dialing_;  // emptied by clear
  std::map<std::string, std::shared_ptr<GatewayStats>> stats_;
  uint64_t generation_ = 0;  // bumped by clear: a dial that started before it is not cached
};

// One registered device: its effective record without tags, and its tag list,
// which devices with the same effective tags share (thousands of devices of one
// table would otherwise hold thousands of copies of the same list).
struct DeviceEntry {
  std::shared_ptr<const models::Device> device;  // Device.Tags left empty
  std::shared_ptr<const std::vector<models::Tag>> tags;
  // The whole record, tags included: a copy the caller may change.
  models::Device Record() const;
};

// Effective device records by (table, device). Thread-safe; hands out copies.
class cacheDevice {
 public:
  void clear();
  // Takes `other`'s devices in place of its own, in one step: a lookup sees
  // either the old set or the new one, never an empty registry in between.
  void replace(cacheDevice&& other);
  // Stores `d`, sharing its tag list with an equal one stored before.
  void set(const std::string& tableId, const std::string& deviceId, models::Device d);
  std::optional<models::Device> get(const std::string& tableId, const std::string& deviceId) const;
  std::vector<DeviceEntry> getAll() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  // Keyed on the pair: joined texts collide ("a_b" + "c" and "a" + "b_c").
  std::map<std::pair<std::string, std::string>, DeviceEntry> devices_;
  // Tag lists by a hash of their fields; a list is shared only with one equal
  // to it field by field. Emptied by clear.
  std::multimap<size_t, std::weak_ptr<const std::vector<models::Tag>>> shared_tags_;
};

inline std::unique_ptr<cacheDevice> newCacheDevice() { return std::make_unique<cacheDevice>(); }

}  // namespace services
