// The pool of gateway connections, one per TCP address. Reactor only: the
// device registry, which other threads read, is registry.h.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/reactor_only.h"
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
  // Bumped by every clear. The one read off the reactor: a configuration's
  // start reads it for its new jobs once the clear it waited for is done.
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  // The connection already in the pool for an address (AddressText), without
  // a coroutine: the poll's usual case. Null when there is none yet.
  std::shared_ptr<ModbusRTUTCPHandler> find(const std::string& address) const {
    reactor_.Check();
    auto it = handlers_.find(address);
    return it == handlers_.end() ? nullptr : it->second;
  }
  // Closes every connection (concurrently, each within its time limit) and empties the pool.
  asio::awaitable<void> clear(base::Context ctx);

  size_t size() const {
    reactor_.Check();
    return handlers_.size();
  }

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
  // Bumped by clear: a dial that started before it is not cached.
  std::atomic<uint64_t> generation_{0};
  base::ReactorOnly reactor_;
};


}  // namespace services
