/*
 * Simulates TCP gateways that pass RTU frames to slave units. One reactor thread, owned by Impl,
 * runs every gateway: Accept spawns a Serve coroutine per connection, which cuts frames by
 * function code, checks their CRC, logs them, applies the gateway's Faults and sends the reply
 * built by Answer from the per-unit tables. Gateway state shared with caller threads sits behind
 * each gateway's mutex, while acceptors and sockets are touched only on the reactor, reached from
 * other threads through OnReactor, which waits for the result. LoadJson and Command turn a config
 * file or control lines into calls to the same public setters.
 */
#include "tools/gateway_sim/simulator.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "modbus/crc.h"

namespace sim {
namespace {

using asio::ip::tcp;
// Awaited operations hand back their error code in a tuple instead of throwing, so Accept and
// Serve can test it and carry on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Cap on the logged request frames; past it the oldest frame is dropped.
constexpr size_t kMaxRequests = 4096;

// tables are indexed by function code minus one (coils, discrete, holding, input), and addresses
// never set read as 0; size bounds address plus quantity in touches, and 65536 admits the whole
// address space.
struct Slave {
  std::unordered_map<uint16_t, uint16_t> tables[4];
  uint32_t size = 65536;
  Quirks quirks;
};

// Big-endian word from f[i] and f[i + 1]; the caller must make sure both bytes exist.
uint16_t Word(const std::vector<uint8_t>& f, size_t i) { return static_cast<uint16_t>(f[i] << 8 | f[i + 1]); }

void PutWord(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}

// The CRC goes low byte first, the reverse of the data words: CRC 0x1234 appends 0x34 then 0x12.
void AppendCrc(std::vector<uint8_t>& f) {
  uint16_t c = modbus::Crc16(f);
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
}

// Length of the request frame at the start of `b`: 0 when more bytes are
// needed to tell, or the whole buffer for a function we cannot size.
size_t FrameLength(const std::vector<uint8_t>& b) {
  // Nothing can be sized before the unit id and the function byte are in.
  if (b.size() < 2) return 0;
  switch (b[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      // Fixed layout: id, function, two address bytes, two quantity or value bytes, two CRC bytes.
      return 8;
    case 15:
    case 16:
      // Byte 6 counts the data bytes: seven header bytes, the data, two CRC bytes. Writing two
      // registers with function 16 gives count 4 and 13 bytes.
      return b.size() < 7 ? 0 : 9 + size_t{b[6]};
    case 22:
      // Id, function, address, AND mask, OR mask, CRC.
      return 10;
    case 23:
      // Byte 10 is the write byte count after the read and write address and quantity fields, so
      // the length is 11 header bytes plus count plus CRC.
      return b.size() < 11 ? 0 : 13 + size_t{b[10]};
    case 43:
      // Id, function, MEI type, read code, object id, CRC.
      return 7;
    default:
      // For an unsized function, whatever has arrived once four bytes are in is taken as the frame
      // and the CRC check in Serve decides.
      return b.size() >= 4 ? b.size() : 0;
  }
}

}  // namespace

// One simulated endpoint; the acceptor and conns are only used on the reactor thread, the fields
// under mu by both the reactor and caller threads.
struct Gateway {
  explicit Gateway(asio::io_context& io) : acceptor(io) {}
  uint16_t port = 0;
  std::string host;
  tcp::acceptor acceptor;

  std::mutex mu;  // everything below
  std::map<uint8_t, Slave> slaves;
  bool any_slave = false;
  uint8_t absent_answer = 0;  // exception for ids nobody answers; 0: silence
  Faults faults;
  GatewayStats stats;
  // Frames that passed the CRC check, in arrival order, capped at kMaxRequests.
  std::deque<std::vector<uint8_t>> requests;

  std::set<std::shared_ptr<tcp::socket>> conns;  // reactor thread only
};

// The guard keeps io.run() going while nothing is pending until the destructor drops it; mu guards
// only the gateways map.
struct Simulator::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<Gateway>> gateways;

  // Returning a shared_ptr keeps the gateway alive after the map lock is released; null for an
  // unknown port.
  std::shared_ptr<Gateway> Find(uint16_t port) {
    std::scoped_lock l(mu);
    auto it = gateways.find(port);
    return it == gateways.end() ? nullptr : it->second;
  }

  // Runs `fn` on the reactor and waits for it.
  template <typename F>
  auto OnReactor(F fn) {
    // The task is captured by reference, which holds because fut.get() does not return before it
    // has run; called on the reactor thread itself it would wait forever, since the posted task
    // could not run.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  // Loops until the acceptor is closed, by the destructor or the refuse fault; any other accept
  // error just retries with a fresh socket.
  static asio::awaitable<void> Accept(std::shared_ptr<Gateway> gw) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(gw->acceptor.get_executor());
      auto [ec] = co_await gw->acceptor.async_accept(*sock, kTuple);
      if (ec) {
        if (!gw->acceptor.is_open()) co_return;
        continue;
      }
      sock->set_option(tcp::no_delay(true));
      {
        std::scoped_lock l(gw->mu);
        ++gw->stats.accepted;
        ++gw->stats.open;
      }
      // conns is used without mu because only the reactor thread touches it.
      gw->conns.insert(sock);
      asio::co_spawn(gw->acceptor.get_executor(), Serve(gw, sock), asio::detached);
    }
  }

  // Bytes pile up in buf, whole frames are cut off the front and handled one by one; clearing open
  // ends the read loop after the current frame.
  static asio::awaitable<void> Serve(std::shared_ptr<Gateway> gw, std::shared_ptr<tcp::socket> sock) {
    std::vector<uint8_t> buf;
    buf.reserve(1024);
    uint8_t tmp[1024];
    std::vector<uint8_t> frame;
    for (bool open = true; open;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(tmp), kTuple);
      if (ec) break;
      buf.insert(buf.end(), tmp, tmp + n);
      for (;;) {
        size_t need = FrameLength(buf);
        if (need == 0 || need > buf.size()) {
          // 600 bytes without a complete frame means the stream is out of step; dropping them lets
          // the next read start clean.
          if (buf.size() > 600) buf.clear();  // garbage: start over
          break;
        }
        frame.assign(buf.begin(), buf.begin() + static_cast<long>(need));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(need));
        Faults f;
        // The CRC over all but the last two bytes must equal those bytes read low then high.
        bool good = frame.size() >= 4 &&
                    modbus::Crc16(std::span<const uint8_t>(frame.data(), frame.size() - 2)) ==
                        static_cast<uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
        {
          std::scoped_lock l(gw->mu);
          // The faults are copied under the lock so this frame sees one consistent set even if
          // SetFaults replaces it during the waits below.
          f = gw->faults;
          if (!good) {
            ++gw->stats.bad_requests;
          } else {
            ++gw->stats.requests;
            gw->requests.push_back(frame);
            if (gw->requests.size() > kMaxRequests) gw->requests.pop_front();
          }
        }
        if (!good) {  // a slave ignores a damaged frame; resynchronise on the next read
          buf.clear();
          break;
        }
        // The connection closes without a reply.
        if (f.close_on_request) {
          open = false;
          break;
        }
        // The frame is swallowed and the next buffered one is handled.
        if (f.silent) continue;
        std::vector<uint8_t> answer = Answer(*gw, frame, f);
        // No reply: the unit is absent or silent for this request.
        if (answer.empty()) continue;
        auto wait = f.delay;
        // A per-unit delay replaces the global one and the slave's quirk delay is added: delay 50,
        // unit delay 10 and quirk 20 make that unit wait 30 ms.
        if (auto u = f.unit_delay.find(frame[0]); u != f.unit_delay.end()) wait = u->second;
        wait += UnitDelay(*gw, frame[0]);
        if (wait.count() > 0) {
          asio::steady_timer t(sock->get_executor(), wait);
          co_await t.async_wait(kTuple);
        }
        if (f.reset_mid_answer) {
          // Half the frame, then an abortive close: linger 0 makes close send RST.
          (void)co_await asio::async_write(*sock, asio::buffer(answer.data(), answer.size() / 2), kTuple);
          asio::error_code ignored;
          sock->set_option(asio::socket_base::linger(true, 0), ignored);
          sock->close(ignored);
          open = false;
          break;
        }
        // With answer_twice the same frame is written twice back to back.
        for (int copy = 0; copy < (f.answer_twice ? 2 : 1); ++copy) {
          if (f.split == 0) {
            auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(answer), kTuple);
            if (wec) open = false;
          } else {
            // Pieces of f.split bytes with split_gap between them: a 7-byte answer with split 3
            // goes out as 3, 3 and 1 bytes with two gaps.
            for (size_t off = 0; off < answer.size() && open; off += f.split) {
              size_t len = std::min(f.split, answer.size() - off);
              auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(answer.data() + off, len), kTuple);
              if (wec) open = false;
              if (off + len < answer.size()) {
                asio::steady_timer t(sock->get_executor(), f.split_gap);
                co_await t.async_wait(kTuple);
              }
            }
          }
        }
        // A failed write or a close ends the connection without handling the frames still
        // buffered.
        if (!open) break;
      }
    }
    asio::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    // Leaving conns keeps later drop or half-close calls off this socket; the socket itself goes
    // when its last shared_ptr is released.
    gw->conns.erase(sock);
    std::scoped_lock l(gw->mu);
    --gw->stats.open;
  }

  // With any_slave, an unknown id takes slave 0's delay, the same fallback Answer uses.
  static std::chrono::milliseconds UnitDelay(Gateway& gw, uint8_t id) {
    std::scoped_lock l(gw.mu);
    auto it = gw.slaves.find(id);
    if (it == gw.slaves.end() && gw.any_slave) it = gw.slaves.find(0);
    return it == gw.slaves.end() ? std::chrono::milliseconds(0) : it->second.quirks.delay;
  }

  // Read Device Identification: the objects of the asked category from
  // `first` on, as many as fit one frame; the rest follow on request.
  static std::vector<uint8_t> Identification(uint8_t id, const std::vector<uint8_t>& req, const Quirks& q) {
    constexpr uint8_t fn = 43;
    // With no objects configured the function itself is refused (exception 1).
    if (q.identification.empty()) return Exception(id, fn, 1);
    // The request must be exactly 7 bytes with MEI type 14.
    if (req.size() != 7 || req[2] != 14) return Exception(id, fn, 3);
    const uint8_t code = req[3], first = req[4];
    if (code < 1 || code > 4) return Exception(id, fn, 3);
    // Highest object id of the asked category: basic up to 0x02, regular up to 0x7F, extended up
    // to 0xFF; code 4 asks for a single object.
    const unsigned last = code == 1 ? 0x02 : code == 2 ? 0x7F : 0xFF;
    uint8_t conformity = 0x81;
    // Conformity is the highest category among the configured objects: ids 0, 1 and 0x80 give
    // 0x83.
    for (const auto& [oid, text] : q.identification) conformity = std::max<uint8_t>(conformity, oid <= 2 ? 0x81 : oid <= 0x7F ? 0x82 : 0x83);
    // After id, function, MEI type, code and conformity come more-follows (5), next object id (6)
    // and object count (7).
    std::vector<uint8_t> a{id, fn, 14, code, conformity, 0, 0, 0};
    if (code == 4) {
      auto it = q.identification.find(first);
      // Asking for one object that is not configured gives exception 2.
      if (it == q.identification.end()) return Exception(id, fn, 2);
      a.push_back(first);
      a.push_back(static_cast<uint8_t>(it->second.size()));
      a.insert(a.end(), it->second.begin(), it->second.end());
      a[7] = 1;
      AppendCrc(a);
      return a;
    }
    // An object id outside the category, or absent, starts the category over.
    auto it = q.identification.find(first);
    if (it == q.identification.end() || first > last) it = q.identification.begin();
    for (; it != q.identification.end() && it->first <= last; ++it) {
      // Each object needs id and length bytes plus its text, and the two CRC bytes must still fit
      // in 256; when they would not, more-follows and the next object id tell the client where to
      // ask again.
      if (a.size() + 2 + it->second.size() + 2 > 256) {
        a[5] = 0xFF;
        a[6] = it->first;
        break;
      }
      a.push_back(it->first);
      a.push_back(static_cast<uint8_t>(it->second.size()));
      a.insert(a.end(), it->second.begin(), it->second.end());
      ++a[7];
    }
    AppendCrc(a);
    return a;
  }

  // Function code with the top bit set and one code byte, then the CRC: five bytes in all.
  static std::vector<uint8_t> Exception(uint8_t id, uint8_t fn, uint8_t code) {
    std::vector<uint8_t> a{id, static_cast<uint8_t>(fn | 0x80), code};
    AppendCrc(a);
    return a;
  }

  // The slave's answer to a well-formed request, or nothing (unknown slave).
  static std::vector<uint8_t> Answer(Gateway& gw, const std::vector<uint8_t>& req, const Faults& f) {
    // The lock is held for the whole answer, so tables, slaves and the quirks referenced below
    // stay put while it is built.
    std::scoped_lock l(gw.mu);
    // Units listed as absent stay silent whatever is configured.
    if (!req.empty() && f.absent_units.count(req[0])) return {};
    uint8_t id = req[0];
    uint8_t fn = req[1];
    Slave* s = nullptr;
    auto it = gw.slaves.find(id);
    bool writes = fn == 5 || fn == 6 || fn == 15 || fn == 16;
    if (it != gw.slaves.end()) {
      s = &it->second;
    } else if (gw.any_slave && gw.slaves.count(0)) {
      if (writes) {
        // A write to an unknown id under any_slave copies slave 0 into a new entry for that id, so
        // the write lands on its own copy; reads of unknown ids use slave 0 directly.
        s = &(gw.slaves[id] = gw.slaves[0]);
      } else {
        s = &gw.slaves[0];
      }
    } else if (gw.absent_answer != 0) {
      return Exception(id, fn, gw.absent_answer);  // the gateway's own answer
    } else {
      return {};  // nobody on the serial line answers that id
    }
    const Quirks& q = s->quirks;
    // With wrong_slave, replies and exceptions carry id plus one, so 255 becomes 0.
    uint8_t answer_id = f.wrong_slave ? static_cast<uint8_t>(id + 1) : id;
    std::vector<uint8_t> a{answer_id, fn};
    // Returns 2 when the range passes size or covers a hole in the table, else the fault's
    // exception code when it covers a listed address, else 0: with size 100, address 98 and
    // quantity 3 give 101 > 100 and exception 2.
    auto touches = [&](uint32_t addr, uint32_t qty) {
      if (addr + qty > s->size) return uint8_t{2};
      // Write functions map to coils or holding; read codes 1 to 4 are cast straight to Table,
      // matching the minus one used to index tables.
      const Table t = fn == 5 || fn == 15 ? Table::Coils : fn == 6 || fn == 16 ? Table::Holding : static_cast<Table>(fn);
      if (auto holes = q.holes.find(t); holes != q.holes.end())
        for (uint16_t h : holes->second)
          if (h >= addr && h < addr + qty) return uint8_t{2};
      for (uint16_t e : f.exception_addresses)
        if (e >= addr && e < addr + qty) return f.exception_code;
      return uint8_t{0};
    };
    // Functions up to 16 need at least 8 bytes, or they get exception 3.
    if (req.size() < 8 && fn <= 16) return Exception(answer_id, fn, 3);
    auto clamp = [&f](uint16_t v) { return f.clamp_registers ? std::min(v, *f.clamp_registers) : v; };
    switch (fn) {
      case 1:
      case 2:
      case 3:
      case 4: {
        uint16_t addr = Word(req, 2), qty = Word(req, 4);
        bool bits = fn <= 2;
        // Read limits per request: 2000 bits or 125 registers.
        if (qty < 1 || qty > (bits ? 2000 : 125)) return Exception(answer_id, fn, 3);
        // A read above max_read gets no reply when max_read_exception is 0, else that exception.
        if (q.max_read != 0 && qty > q.max_read) {
          if (q.max_read_exception == 0) return {};
          return Exception(answer_id, fn, q.max_read_exception);
        }
        if (uint8_t e = touches(addr, qty)) return Exception(answer_id, fn, e);
        auto& table = s->tables[fn - 1];
        // The unit's view of the block: registers it skips are left out and the
        // later ones move up.
        std::vector<uint32_t> from;
        const std::set<uint16_t>* skipped = nullptr;
        if (auto sk = q.skipped.find(static_cast<Table>(fn)); sk != q.skipped.end()) skipped = &sk->second;
        // from maps each reply position to the address it reports: with address 8, quantity 3 and
        // 9 skipped it holds 8, 10 and 11. A single-address read is never shifted, and positions
        // past 65535 read 0.
        for (uint32_t k = addr; from.size() < qty && k < 65536; ++k)
          if (qty == 1 || skipped == nullptr || !skipped->count(static_cast<uint16_t>(k))) from.push_back(k);
        auto value = [&](uint32_t a) -> uint16_t {
          const uint32_t i = a - addr;
          if (i >= from.size()) return 0;
          // Only odd positions of multi-register reads are zeroed.
          if (!bits && q.zero_every_second && qty > 1 && i % 2 == 1) return 0;
          if (qty == 1 && skipped != nullptr && skipped->count(static_cast<uint16_t>(a))) return 0;
          auto v = table.find(static_cast<uint16_t>(from[i]));
          return v == table.end() ? 0 : v->second;
        };
        if (bits) {
          // Bits are packed low bit first, eight per byte: quantity 10 takes 2 bytes and bit 9
          // lands in bit 1 of the second.
          size_t nbytes = (qty + 7u) / 8u;
          a.push_back(static_cast<uint8_t>(nbytes));
          for (size_t b = 0; b < nbytes; ++b) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8 && b * 8 + k < qty; ++k)
              if (value(addr + static_cast<uint32_t>(b * 8 + k))) byte |= static_cast<uint8_t>(1u << k);
            a.push_back(byte);
          }
        } else {
          a.push_back(static_cast<uint8_t>(qty * 2));
          for (uint32_t k = 0; k < qty; ++k) PutWord(a, value(addr + k));
        }
        break;
      }
      case 5: {
        uint16_t addr = Word(req, 2), v = Word(req, 4);
        // Only 0xFF00 (on) and 0x0000 (off) are valid coil values.
        if (v != 0xFF00 && v != 0) return Exception(answer_id, fn, 3);
        if (uint8_t e = touches(addr, 1)) return Exception(answer_id, fn, e);
        if (!f.ignore_writes) s->tables[0][addr] = v ? 1 : 0;
        // Single writes reply by echoing address and value.
        a.insert(a.end(), req.begin() + 2, req.begin() + 6);
        break;
      }
      case 6: {
        uint16_t addr = Word(req, 2);
        if (uint8_t e = touches(addr, 1)) return Exception(answer_id, fn, e);
        if (!f.ignore_writes) s->tables[2][addr] = clamp(Word(req, 4));
        a.insert(a.end(), req.begin() + 2, req.begin() + 6);
        break;
      }
      case 15:
      case 16: {
        uint16_t addr = Word(req, 2), qty = Word(req, 4);
        size_t count = req[6];
        bool coils = fn == 15;
        // Expected byte count: coils quantity 10 needs 2, registers quantity 3 need 6; a mismatch
        // with the count byte or the frame length gives exception 3.
        size_t want = coils ? (qty + 7u) / 8u : qty * 2u;
        if (qty < 1 || qty > (coils ? 1968 : 123) || count != want || req.size() != 9 + count)
          return Exception(answer_id, fn, 3);
        if (uint8_t e = touches(addr, qty)) return Exception(answer_id, fn, e);
        // With ignore_writes nothing is stored but the normal echo still goes out.
        for (uint32_t k = 0; k < qty && !f.ignore_writes; ++k) {
          if (coils) {
            s->tables[0][static_cast<uint16_t>(addr + k)] = (req[7 + k / 8] >> (k % 8)) & 1;
          } else {
            s->tables[2][static_cast<uint16_t>(addr + k)] = clamp(Word(req, 7 + 2 * k));
          }
        }
        a.insert(a.end(), req.begin() + 2, req.begin() + 6);
        break;
      }
      case 43:
        // Returns with its own CRC, so the bad_crc flip below does not reach it; neither does it
        // reach exceptions, which also return early.
        return Identification(answer_id, req, q);
      default:
        return Exception(answer_id, fn, 1);
    }
    AppendCrc(a);
    // Flipping bits of the CRC high byte makes the client see a mismatch.
    if (f.bad_crc) a[a.size() - 1] ^= 0x5A;
    return a;
  }

  // Called from other threads; the binding runs on the reactor because the acceptor belongs to it.
  base::Result<uint16_t> Listen(const std::shared_ptr<Gateway>& gw, uint16_t port) {
    return OnReactor([&]() -> base::Result<uint16_t> { return ListenNow(gw, port); });
  }

  // On the reactor.
  base::Result<uint16_t> ListenNow(const std::shared_ptr<Gateway>& gw, uint16_t port) {
    {
      asio::error_code ec;
      // The host must be a literal address; no name lookup is made.
      auto addr = asio::ip::make_address(gw->host, ec);
      if (ec) return base::Fail("gateway-sim: bad host " + gw->host);
      tcp::endpoint ep(addr, port);
      gw->acceptor.open(ep.protocol(), ec);
      if (!ec) gw->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) gw->acceptor.bind(ep, ec);
      if (!ec) gw->acceptor.listen(1024, ec);
      if (ec) {
        asio::error_code ignored;
        // Closing leaves the acceptor ready for a later attempt to open it afresh.
        gw->acceptor.close(ignored);
        return base::Fail("gateway-sim: listen on " + gw->host + ":" + std::to_string(port) + ": " + ec.message());
      }
      // Port 0 binds an ephemeral port; the bound one is stored and reused when SetFaults reopens
      // the listener.
      gw->port = gw->acceptor.local_endpoint().port();
      asio::co_spawn(io, Accept(gw), asio::detached);
      return gw->port;
    }
  }
};

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  // The thread starts only after impl_ is set, since the lambda reads it.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Simulator::~Simulator() {
  // Closing acceptors and sockets on the reactor makes pending accepts and reads fail; then the
  // guard is released, the context stopped and the thread joined.
  impl_->OnReactor([this] {
    std::scoped_lock l(impl_->mu);
    for (auto& [port, gw] : impl_->gateways) {
      asio::error_code ignored;
      gw->acceptor.close(ignored);
      for (auto& s : gw->conns) s->close(ignored);
    }
    return 0;
  });
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
}

// The gateway is stored under the port actually bound, so a request for 0 is stored under the
// ephemeral port; on failure nothing is stored.
base::Result<uint16_t> Simulator::AddGateway(uint16_t port, const std::string& host) {
  auto gw = std::make_shared<Gateway>(impl_->io);
  gw->host = host;
  auto r = impl_->Listen(gw, port);
  if (!r) return r;
  std::scoped_lock l(impl_->mu);
  impl_->gateways[*r] = gw;
  return r;
}

void Simulator::SetAnySlave(uint16_t port, bool on) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    gw->any_slave = on;
    // Creates an empty slave 0 if missing, since Answer's fallback needs that entry.
    gw->slaves[0];
  }
}

void Simulator::Set(uint16_t port, uint8_t slave, Table t, uint16_t address, const std::vector<uint16_t>& values) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    // Creates the slave if needed; addresses wrap at 16 bits, so two values at 65535 go to 65535
    // and 0.
    auto& table = gw->slaves[slave].tables[static_cast<int>(t) - 1];
    for (size_t i = 0; i < values.size(); ++i) table[static_cast<uint16_t>(address + i)] = values[i];
  }
}

std::vector<uint16_t> Simulator::Get(uint16_t port, uint8_t slave, Table t, uint16_t address, uint16_t count) {
  // An unknown gateway or slave yields count zeros.
  std::vector<uint16_t> out(count, 0);
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    auto s = gw->slaves.find(slave);
    if (s == gw->slaves.end()) return out;
    auto& table = s->second.tables[static_cast<int>(t) - 1];
    for (uint16_t i = 0; i < count; ++i) {
      auto v = table.find(static_cast<uint16_t>(address + i));
      if (v != table.end()) out[i] = v->second;
    }
  }
  return out;
}

void Simulator::SetSize(uint16_t port, uint8_t slave, uint32_t size) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    gw->slaves[slave].size = size;
  }
}

// Stores the new faults, then on the reactor closes the listener for refuse (ending its Accept
// loop) or, when refuse is off and it is closed, reopens it on the stored port with a new Accept;
// open connections carry on.
void Simulator::SetFaults(uint16_t port, const Faults& f) {
  auto gw = impl_->Find(port);
  if (!gw) return;
  {
    std::scoped_lock l(gw->mu);
    gw->faults = f;
  }
  impl_->OnReactor([&] {
    asio::error_code ignored;
    if (f.refuse && gw->acceptor.is_open()) {
      gw->acceptor.close(ignored);
    } else if (!f.refuse && !gw->acceptor.is_open()) {
      (void)impl_->ListenNow(gw, gw->port);
    }
    return 0;
  });
}

void Simulator::HalfCloseConnections(uint16_t port) {
  auto gw = impl_->Find(port);
  if (!gw) return;
  impl_->OnReactor([&] {
    asio::error_code ignored;
    // Only the sending side is shut, so clients see end of stream while the socket can still read.
    for (auto& s : gw->conns) s->shutdown(tcp::socket::shutdown_send, ignored);
    return 0;
  });
}

void Simulator::SetQuirks(uint16_t port, uint8_t slave, const Quirks& q) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    gw->slaves[slave].quirks = q;
  }
}

void Simulator::SetAbsentAnswer(uint16_t port, uint8_t exceptionCode) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    gw->absent_answer = exceptionCode;
  }
}

void Simulator::DropConnections(uint16_t port) {
  auto gw = impl_->Find(port);
  if (!gw) return;
  impl_->OnReactor([&] {
    asio::error_code ignored;
    // Each Serve's pending read then fails, and it shuts down, closes and leaves conns.
    for (auto& s : gw->conns) s->close(ignored);
    return 0;
  });
}

GatewayStats Simulator::Stats(uint16_t port) {
  auto gw = impl_->Find(port);
  if (!gw) return {};
  std::scoped_lock l(gw->mu);
  return gw->stats;
}

std::vector<std::vector<uint8_t>> Simulator::Requests(uint16_t port) {
  auto gw = impl_->Find(port);
  if (!gw) return {};
  std::scoped_lock l(gw->mu);
  return {gw->requests.begin(), gw->requests.end()};
}

void Simulator::ClearRequests(uint16_t port) {
  if (auto gw = impl_->Find(port)) {
    std::scoped_lock l(gw->mu);
    gw->requests.clear();
  }
}

namespace {
// Table names as used in the control commands and the JSON.
bool TableByName(const std::string& n, Table& t) {
  if (n == "coils") t = Table::Coils;
  else if (n == "discrete") t = Table::Discrete;
  else if (n == "holding") t = Table::Holding;
  else if (n == "input") t = Table::Input;
  else return false;
  return true;
}
}  // namespace

namespace {
// {"maxRead":16,"maxReadException":3,"holes":{"holding":[5]},"skipped":{"input":[9]},
//  "zeroEverySecond":true,"delay":20,"identification":{"0":"Acme"}}; throws on wrong types.
base::Result<Quirks> QuirksFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("gateway-sim: \"quirks\" must be an object");
  Quirks q;
  auto addresses = [](const nlohmann::json& byTable, std::map<Table, std::set<uint16_t>>& out) -> base::Result<void> {
    for (const auto& [tname, list] : byTable.items()) {
      Table t;
      if (!TableByName(tname, t)) return base::Fail("gateway-sim: unknown table " + tname);
      for (const auto& a : list) out[t].insert(a.get<uint16_t>());
    }
    return base::Ok();
  };
  for (const auto& [key, v] : j.items()) {
    // A value of the wrong JSON type makes get throw; the callers catch it.
    if (key == "maxRead") q.max_read = v.get<uint16_t>();
    else if (key == "maxReadException") q.max_read_exception = v.get<uint8_t>();
    else if (key == "holes") MRT_TRY(addresses(v, q.holes));
    else if (key == "skipped") MRT_TRY(addresses(v, q.skipped));
    else if (key == "zeroEverySecond") q.zero_every_second = v.get<bool>();
    else if (key == "delay") q.delay = std::chrono::milliseconds(v.get<uint32_t>());
    else if (key == "identification") {
      for (const auto& [id, text] : v.items()) {
        // A non-numeric object id makes stoul throw.
        unsigned long oid = std::stoul(id);
        if (oid > 255) return base::Fail("gateway-sim: identification object id out of range: " + id);
        q.identification[static_cast<uint8_t>(oid)] = text.get<std::string>();
      }
    } else {
      return base::Fail("gateway-sim: unknown quirk " + key);
    }
  }
  return q;
}
}  // namespace

base::Result<std::vector<uint16_t>> Simulator::LoadJson(const std::string& text) {
  // Parsing without exceptions; bad text gives a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("gateways") || !doc["gateways"].is_array())
    return base::Fail("gateway-sim: the file must be a JSON object with a \"gateways\" list");
  std::vector<uint16_t> ports;
  try {
    for (const auto& g : doc["gateways"]) {
      // Defaults: ephemeral port and the loopback host.
      auto port = AddGateway(g.value("port", uint16_t{0}), g.value("host", std::string("127.0.0.1")));
      // Gateways added before a failing entry stay listening.
      if (!port) return base::Fail(port.error());
      ports.push_back(*port);
      if (g.value("anySlave", false)) SetAnySlave(*port, true);
      if (g.contains("absentAnswer")) SetAbsentAnswer(*port, g["absentAnswer"].get<uint8_t>());
      if (!g.contains("slaves")) continue;
      for (const auto& [id, slave] : g["slaves"].items()) {
        // Keys are decimal slave ids; stoi throws on other text and the catch below reports it.
        int sid = std::stoi(id);
        if (sid < 0 || sid > 255) return base::Fail("gateway-sim: slave id out of range: " + id);
        if (slave.contains("size")) SetSize(*port, static_cast<uint8_t>(sid), slave["size"].get<uint32_t>());
        if (slave.contains("quirks")) {
          auto q = QuirksFromJson(slave["quirks"]);
          if (!q) return base::Fail(q.error());
          SetQuirks(*port, static_cast<uint8_t>(sid), *q);
        }
        // Only keys that name a table are loaded as data; size and quirks were handled above and
        // other keys are skipped.
        for (const auto& [tname, table] : slave.items()) {
          Table t;
          if (!TableByName(tname, t)) continue;
          for (const auto& [addr, values] : table.items()) {
            std::vector<uint16_t> v;
            for (const auto& x : values) v.push_back(x.get<uint16_t>());
            // Each key is a start address; its values go to consecutive addresses.
            Set(*port, static_cast<uint8_t>(sid), t, static_cast<uint16_t>(std::stoul(addr)), v);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // Catches JSON type errors and stoi or stoul failures from any gateway.
    return base::Fail(std::string("gateway-sim: bad file: ") + e.what());
  }
  return ports;
}

base::Result<std::vector<uint16_t>> Simulator::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("gateway-sim: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadJson(ss.str());
}

std::string Simulator::Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  unsigned port = 0;
  in >> verb >> port;
  auto gw = impl_->Find(static_cast<uint16_t>(port));
  if (verb.empty()) return "error: empty command";
  // Every command needs an existing gateway.
  if (!gw) return "error: no gateway on port " + std::to_string(port);
  try {
    if (verb == "faults") {
      Faults f;
      std::string kv;
      while (in >> kv) {
        auto eq = kv.find('=');
        // A bare key means 1, so silent turns the fault on and silent=0 off; each faults command
        // builds a fresh set, so faults left out return to their defaults.
        std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "1" : kv.substr(eq + 1);
        if (k == "delay") f.delay = std::chrono::milliseconds(std::stoul(v));
        else if (k == "silent") f.silent = v != "0";
        else if (k == "badcrc") f.bad_crc = v != "0";
        else if (k == "wrongslave") f.wrong_slave = v != "0";
        else if (k == "close") f.close_on_request = v != "0";
        else if (k == "refuse") f.refuse = v != "0";
        else if (k == "twice") f.answer_twice = v != "0";
        else if (k == "reset") f.reset_mid_answer = v != "0";
        else if (k == "split") f.split = std::stoul(v);
        else if (k == "code") f.exception_code = static_cast<uint8_t>(std::stoul(v));
        else if (k == "exc") {
          std::istringstream list(v);
          std::string a;
          while (std::getline(list, a, ',')) f.exception_addresses.insert(static_cast<uint16_t>(std::stoul(a)));
        } else {
          return "error: unknown fault " + k;
        }
      }
      // SetFaults also closes or reopens the listener for refuse.
      SetFaults(static_cast<uint16_t>(port), f);
      return "ok";
    }
    if (verb == "set" || verb == "get") {
      unsigned slave = 0, addr = 0;
      std::string tname;
      in >> slave >> tname >> addr;
      Table t;
      // The address is checked before it is narrowed to 16 bits.
      if (!in || slave > 255 || addr > 65535 || !TableByName(tname, t)) return "error: usage: " + verb + " PORT SLAVE TABLE ADDR ...";
      if (verb == "set") {
        std::vector<uint16_t> v;
        unsigned x;
        while (in >> x) v.push_back(static_cast<uint16_t>(x));
        Set(static_cast<uint16_t>(port), static_cast<uint8_t>(slave), t, static_cast<uint16_t>(addr), v);
        return "ok";
      }
      // Count is 1 when omitted.
      unsigned count = 1;
      in >> count;
      auto v = Get(static_cast<uint16_t>(port), static_cast<uint8_t>(slave), t, static_cast<uint16_t>(addr),
                   static_cast<uint16_t>(count));
      std::string s = "ok";
      for (auto x : v) s += " " + std::to_string(x);
      return s;
    }
    if (verb == "stats") {
      auto s = Stats(static_cast<uint16_t>(port));
      return "ok accepted=" + std::to_string(s.accepted) + " open=" + std::to_string(s.open) +
             " requests=" + std::to_string(s.requests) + " bad=" + std::to_string(s.bad_requests);
    }
    if (verb == "quirks") {
      // quirks PORT SLAVE {json}: replaces the unit's quirks ({} clears them)
      unsigned slave = 0;
      if (!(in >> slave) || slave > 255) return "error: usage: quirks PORT SLAVE {json}";
      std::string rest;
      std::getline(in, rest);
      // A blank rest parses as {}, which clears the unit's quirks.
      auto j = nlohmann::json::parse(rest.find_first_not_of(' ') == std::string::npos ? std::string("{}") : rest,
                                     nullptr, false);
      if (j.is_discarded()) return "error: usage: quirks PORT SLAVE {json}";
      auto q = QuirksFromJson(j);
      if (!q) return "error: " + q.error().Text();
      SetQuirks(static_cast<uint16_t>(port), static_cast<uint8_t>(slave), *q);
      return "ok";
    }
    if (verb == "absent") {
      unsigned code = 0;
      in >> code;
      if (!in || code > 255) return "error: usage: absent PORT CODE";
      SetAbsentAnswer(static_cast<uint16_t>(port), static_cast<uint8_t>(code));
      return "ok";
    }
    if (verb == "drop") {
      DropConnections(static_cast<uint16_t>(port));
      return "ok";
    }
  } catch (const std::exception& e) {
    // Catches stoul failures and JSON type errors from any command.
    return std::string("error: ") + e.what();
  }
  return "error: unknown command " + verb;
}

}  // namespace sim
