/*
 * Gives the coroutine Modbus client a blocking interface. One thread runs a private io_context,
 * and each public call spawns its operation there and blocks the caller on a future until it
 * finishes. Once that thread starts, the handler and client are touched only from it; the slave id
 * is the one value shared across threads, so it is atomic. A call must never come from the reactor
 * thread itself, because the caller would then wait for work that only that thread can run.
 */
#include "modbus/blocking_client.h"

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "modbus/client.h"
#include "modbus/rtutcp_client.h"

namespace modbus {

struct BlockingClient::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is queued, so the thread stays alive between
  // calls; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<RTUTCPClientHandler> handler;
  Client client{nullptr};
  std::atomic<uint8_t> slaveId{0xFF};
  std::thread thread;

  // Runs `op(handler, client)` on the reactor thread and waits for its result.
  template <typename R, typename Op>
  R run(Op op) {
    // use_future makes the spawned coroutine's result, or its exception, come back through a
    // std::future; get() blocks here until the reactor has finished the whole exchange.
    return asio::co_spawn(
               io,
               [this, op]() -> asio::awaitable<R> {
                 // Copied at the start of each operation, so an id given to SetSlaveId applies to
                 // every call started after it and never changes an exchange already under way.
                 handler->SlaveId = slaveId.load();
                 co_return co_await op(*handler, client);
               },
               asio::use_future)
        .get();
  }
};

BlockingClient::BlockingClient(std::string address, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = NewRTUTCPClientHandler(impl_->io, std::move(address));
  impl_->handler->Timeout = options.Timeout;
  impl_->handler->IdleTimeout = options.IdleTimeout;
  impl_->handler->Logger = std::move(options.Logger);
  impl_->client = NewClient(impl_->handler);
  impl_->slaveId = options.SlaveId;
  // Started last, so the handler and client are fully configured before the reactor thread can
  // touch them.
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

BlockingClient::~BlockingClient() {
  // Drop our references on the reactor thread; a pending idle timer still
  // holds the connection and is discarded with the io_context.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->client = Client(nullptr);
    impl->handler.reset();
    impl->io.stop();
  });
  // Releasing the guard after posting still lets run() execute the posted cleanup; the stop()
  // inside it then ends run() even while an idle timer is pending, so join returns.
  impl_->work.reset();
  impl_->thread.join();
}

void BlockingClient::SetSlaveId(uint8_t id) { impl_->slaveId = id; }

base::Result<void> BlockingClient::Connect() {
  return impl_->run<base::Result<void>>([](RTUTCPClientHandler& h, const Client&) { return h.Connect(); });
}

base::Result<void> BlockingClient::Close() {
  return impl_->run<base::Result<void>>([](RTUTCPClientHandler& h, const Client&) { return h.Close(); });
}

bool BlockingClient::Connected() {
  return asio::co_spawn(
             impl_->io, [h = impl_->handler]() -> asio::awaitable<bool> { co_return h->Connected(); },
             asio::use_future)
      .get();
}

base::Result<Bytes> BlockingClient::Send(std::span<const uint8_t> aduRequest) {
  return impl_->run<base::Result<Bytes>>(
      [aduRequest](RTUTCPClientHandler& h, const Client&) { return h.Send(aduRequest); });
}

// Defines each typed operation as a blocking call to the Client method of the same name. The
// lambda copies its arguments by value, and a span keeps pointing at the caller's bytes, which
// stay alive because the caller waits.
#define MRT_BLOCKING_OP(Name, Params, Args)                                                          \
  Response BlockingClient::Name Params {                                                             \
    return impl_->run<Response>([=](RTUTCPClientHandler&, const Client& c) { return c.Name Args; }); \
  }

MRT_BLOCKING_OP(ReadCoils, (uint16_t address, uint16_t quantity), (address, quantity))
MRT_BLOCKING_OP(ReadDiscreteInputs, (uint16_t address, uint16_t quantity), (address, quantity))
MRT_BLOCKING_OP(ReadHoldingRegisters, (uint16_t address, uint16_t quantity), (address, quantity))
MRT_BLOCKING_OP(ReadInputRegisters, (uint16_t address, uint16_t quantity), (address, quantity))
MRT_BLOCKING_OP(WriteSingleCoil, (uint16_t address, uint16_t value), (address, value))
MRT_BLOCKING_OP(WriteSingleRegister, (uint16_t address, uint16_t value), (address, value))
MRT_BLOCKING_OP(WriteMultipleCoils, (uint16_t address, uint16_t quantity, std::span<const uint8_t> value),
                (address, quantity, value))
MRT_BLOCKING_OP(WriteMultipleRegisters, (uint16_t address, uint16_t quantity, std::span<const uint8_t> value),
                (address, quantity, value))
MRT_BLOCKING_OP(MaskWriteRegister, (uint16_t address, uint16_t andMask, uint16_t orMask), (address, andMask, orMask))
MRT_BLOCKING_OP(ReadWriteMultipleRegisters,
                (uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress, uint16_t writeQuantity,
                 std::span<const uint8_t> value),
                (readAddress, readQuantity, writeAddress, writeQuantity, value))
MRT_BLOCKING_OP(ReadFIFOQueue, (uint16_t address), (address))
MRT_BLOCKING_OP(ReadOilRecord, (uint16_t address, uint16_t quantity), (address, quantity))
MRT_BLOCKING_OP(ReadDeviceIdentification, (uint8_t readDeviceIdCode, uint8_t objectId), (readDeviceIdCode, objectId))

#undef MRT_BLOCKING_OP

}  // namespace modbus
