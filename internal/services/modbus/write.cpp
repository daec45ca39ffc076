// Commands and tag writes ordered by the driver manager.
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/services/device/encode.h"
#include "internal/services/modbus/driver_impl.h"
#include "internal/utils/ops_sort.h"
#include "internal/utils/type2qua.h"
#include "logger/logger.h"

namespace services {
namespace {

// Debug records below are guarded with this level, so their arguments are formatted only when the
// level is enabled.
constexpr logger::LogLevel kDebug = 5;

// Renders every field of an op as `{Key:value ...}` for the info log. An absent Index shows as
// `<nil>`, and bytes and values go through the base formatters.
std::string DescribeOp(const models::Op& op) {
  return "{Index:" + (op.Index ? std::to_string(*op.Index) : std::string("<nil>")) +
         " Offset:" + std::to_string(op.Offset) + " Area:" + op.Area + " DataType:" + op.DataType +
         " Single:" + (op.Single ? "true" : "false") + " Param:" + op.Param + " Value:" + base::FormatValue(op.Value) +
         " Length:" + std::to_string(op.Length) + " ValueBytes:" + base::FormatByteList(op.ValueBytes) + "}";
}

// Joins the commands with single spaces. Each command shows its ops in brackets and its Params as
// `map[key:value ...]`, in the container's iteration order. writeCommand and writeTag log this for
// all of the device's commands, not only the one being run.
std::string DescribeCommands(const std::vector<models::Command>& cmds) {
  std::string s = "[";
  for (size_t i = 0; i < cmds.size(); ++i) {
    const models::Command& c = cmds[i];
    if (i) s += " ";
    s += "{ID:" + c.ID + " Name:" + c.Name + " Ops:[";
    for (size_t k = 0; k < c.Ops.size(); ++k) s += (k ? " " : "") + DescribeOp(c.Ops[k]);
    s += "] Params:map[";
    bool first = true;
    for (const auto& [key, v] : c.Params) {
      s += (first ? "" : " ") + key + ":" + base::FormatValue(v);
      first = false;
    }
    s += "]}";
  }
  return s + "]";
}

// Byte count to register count, rounding up: 3 bytes give (3+1)/2 = 2 registers, and 4 bytes also
// give 2.
int64_t Ceil2(int64_t n) { return (n + 1) / 2; }

// Offsets arrive as any 64-bit integer. The last address an op covers
// saturates at the ends of the range instead of overflowing.
int64_t LastAddress(const models::Op& op) {
  // For example, Offset 10 and Length 2 give end 12 and a last address of 11. With Length 0 the
  // result is Offset-1, one below the op's start.
  int64_t end = 0;
  // On overflow the sign of Length tells which end was crossed, so the result saturates to max or
  // min.
  if (__builtin_add_overflow(op.Offset, op.Length, &end)) {
    return op.Length > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  // Subtracting 1 from min would overflow (for example Offset=min, Length=0), so min is kept as it
  // is.
  return end == std::numeric_limits<int64_t>::min() ? end : end - 1;
}

// Address arithmetic whose result ends up as a 16-bit address: wrapping, never
// overflowing, keeps the low bits that are used.
int64_t AddWrapping(int64_t a, int64_t b) {
  // The add is done in unsigned arithmetic because signed overflow is undefined. AddWrapping(0,
  // -1) is -1, which becomes 65535 once cast to uint16_t.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The bit `index` of `bs` read as one big-endian number, set or cleared in
// place; false when the bytes have no such bit.
bool SetBit(const modbus::Bytes& bs, int64_t index, bool on, base::Bytes& out) {
  // Bit 0 is the lowest bit of the last byte. With bs={0x00,0x01} and index 9, p=2-1-1=0 and
  // bit=0x02, so out becomes {0x02,0x01}.
  auto n = static_cast<int64_t>(bs.size());
  // Two bytes allow indexes 0..15. On any other index `out` is left untouched.
  if (index < 0 || index / 8 >= n) return false;
  out.assign(bs.begin(), bs.end());
  size_t p = static_cast<size_t>(n - 1 - index / 8);
  auto bit = static_cast<uint8_t>(1u << (index % 8));
  if (on)
    out[p] |= bit;
  else
    out[p] &= static_cast<uint8_t>(~bit);
  return true;
}

}  // namespace

// Groups the ops that have no Index by DataType+Area and sorts each group by offset. Each group is
// then split into runs of back-to-back addresses, one write per run. Indexed ops are left out
// because writeBit handles them. If every op is indexed, the result is an empty list, not an
// error. Runs come out in the map's key order.
base::Result<std::vector<std::vector<models::Op>>> opsTrim(const models::Command& command) {
  // Fails only when the command has no ops at all.
  if (command.Ops.empty()) return base::Fail("opsTrim,点表长度为0");
  std::map<std::string, std::vector<models::Op>> groups;
  for (const models::Op& op : command.Ops)
    if (!op.Index) groups[op.DataType + op.Area].push_back(op);
  std::vector<std::vector<models::Op>> runs;
  for (auto& [key, ops] : groups) {
    ops = utils::SortOpByOffset(std::move(ops));
    // ops[0] exists, because a group key is only created by push_back.
    std::vector<models::Op> run{ops[0]};
    int64_t lastEnd = LastAddress(ops[0]);
    for (size_t i = 1; i < ops.size(); ++i) {
      const models::Op& op = ops[i];
      int64_t end = LastAddress(op);
      // For example, two ops at offset 10 with length 1 both end at 10, so the second is rejected.
      if (end <= lastEnd) return base::Fail("点表地址重合");
      // A run whose last address is max cannot grow, and testing that first keeps lastEnd+1 from
      // overflowing. For example, A at 10 with length 2 (last 11) and B at 12 share a run, while C
      // at 14 starts a new one.
      if (lastEnd == std::numeric_limits<int64_t>::max() || op.Offset != lastEnd + 1) {
        runs.push_back(std::move(run));
        // The moved-from vector is cleared so that it is a defined, empty run again.
        run.clear();
      }
      run.push_back(op);
      lastEnd = end;
    }
    // Closes the group's final run, which always holds at least one op.
    runs.push_back(std::move(run));
  }
  return runs;
}

namespace {

// The registry has no such device (an identity, checked with Is).
const base::Error& DeviceNotFound() {
  // There is one static instance, because Run and WriteTag recognise it with Is. RunCommand must
  // fail with this very object.
  static const base::Error e("未找到相关设备");
  return e;
}

// Sets or clears bit `index` of the registers read; what is written back is
// kept in `written`, which must outlive the change.
ModbusRTUTCPHandler::BitChange BitSetter(int64_t index, bool on, base::Bytes& written) {
  // `written` is captured by reference, and the change fills it only when SetBit succeeds.
  return [index, on, &written](const modbus::Bytes& read, base::Bytes& out) {
    // Returns false, leaving `written` as it was, when the bit index lies past the bytes read.
    if (!SetBit(read, index, on, out)) return false;
    written = out;
    return true;
  };
}

// Bytes of a coil value as the coils they set: one byte per coil.
std::string CoilText(uint8_t b) { return b != 0 ? "1" : "0"; }

}  // namespace

// Passes at once when verifyWrites is off or the area is neither coil nor register. Otherwise it
// reads the same range back and compares it with the bytes written, item by item, failing on the
// first mismatch with its address and both values.
asio::awaitable<base::Result<void>> ModbusRTUTCPDriver::Impl::verify(const base::Context& ctx, ModbusRTUTCPHandler& h,
                                                                    uint8_t unit, const std::string& area,
                                                                    uint16_t start, uint16_t quantity,
                                                                    const base::Bytes& written) {
  if (!options.verifyWrites) co_return base::Ok();
  const bool coil = area == "coil";
  if (!coil && area != "register") co_return base::Ok();
  // Uses Modbus function 1 (read coils) for coils and function 3 (read holding registers) for
  // registers.
  auto back = co_await h.Read(ctx, unit, coil ? 1 : 3, start, quantity);
  if (!back) co_return base::Fail(base::Error::Wrap("写入校验失败,读回失败:" + back.error().Text(), back.error()));
  // A 32-bit counter lets the loop reach a quantity of 65535 without wrapping.
  for (uint32_t i = 0; i < quantity; ++i) {
    // The reported address wraps to 16 bits, like the addresses on the wire.
    const auto address = static_cast<uint16_t>(start + i);
    if (coil) {
      // `written` holds one byte per coil, where non-zero means on. Read-back packs 8 coils per
      // byte, lowest bit first, so coil 10 is bit 2 of byte 1. Missing bytes count as off.
      const uint8_t want = i < written.size() && written[i] != 0;
      const uint8_t got = i / 8 < back->size() && ((*back)[i / 8] >> (i % 8) & 1);
      if (want != got)
        co_return base::Fail(fmt::format("写入校验失败: 线圈={},写入值={},读回值={}", address, CoilText(want),
                                         CoilText(got)));
      continue;
    }
    // Register k is bytes 2k (high) and 2k+1 (low). Written bytes {0x12,0x34} give 0x1234, and any
    // missing byte reads as 0.
    auto word = [](const auto& bytes, size_t k) {
      const size_t hi = 2 * k, lo = hi + 1;
      return static_cast<uint16_t>((hi < bytes.size() ? bytes[hi] : 0) << 8 | (lo < bytes.size() ? bytes[lo] : 0));
    };
    const uint16_t want = word(written, i), got = word(*back, i);
    if (want != got)
      co_return base::Fail(fmt::format("写入校验失败: 寄存器={},写入值=0x{:04X},读回值=0x{:04X}", address, want, got));
  }
  co_return base::Ok();
}

// Sets or clears one bit of holding registers through a read-modify-write, then verifies it. Every
// failure is logged and, where a platform message is given, reported to the app instead of
// returned. writeCommand therefore goes on with its next op whatever happens here.
asio::awaitable<void> ModbusRTUTCPDriver::Impl::writeBit(base::Context ctx, ModbusRTUTCPHandler& h,
                                                          const models::Device& device, const models::Command& command,
                                                          const models::Op& op, bool single, WireGate* gate) {
  driver::App* app = App();
  const std::string& table = device.Table;
  const std::string& id = device.ID;
  // Always logs the error. The platform message goes to the app only when one is given and an app
  // is set.
  auto fail = [&](const char* what, const char* platform, const std::optional<base::Error>& err = std::nullopt) {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Errorf("根据下标下发指令: 设备表={},设备={},指令={}. {}", table, id, command.Name, what);
    if (platform && app) app->LogError(table, id, platform);
  };
  // Only the "register" area is accepted for bit writes.
  if (op.Area != "register") {
    fail("非保持寄存器区域", "根据下标下发指令失败,非保持寄存器区域");
    co_return;
  }
  // An absent value has no zero test: refuse rather than guess.
  if (op.Value.IsAbsent()) {
    fail("写入值为空", "根据下标下发指令失败,写入值为空");
    co_return;
  }
  // A missing unit means 0, and the value is truncated to 8 bits.
  const auto unit = static_cast<uint8_t>(device.Device.Settings.Unit.value_or(0));
  // The register count comes from the data type: 1, 2 or 4.
  const auto quantity = static_cast<uint16_t>(utils::TypeToQua(op.DataType));
  // The offset is truncated to its low 16 bits, so an AutoAddr shift from 0 gives 65535.
  const auto offset = static_cast<uint16_t>(op.Offset);
  // Index is known to be set, because writeCommand calls this only for indexed ops.
  const int64_t index = *op.Index;
  // Any non-zero scalar sets the bit, and zero clears it.
  const bool on = !op.Value.IsZeroScalar();
  base::Bytes written;
  auto changed = co_await h.ChangeRegisters(ctx, unit, offset, quantity, single, BitSetter(index, on, written), gate);
  if (!changed) {
    // The failure stage picks the message. A Write-stage failure logs the error but sends no
    // platform message.
    switch (changed.error().stage) {
      case BitChangeError::Read:
        fail("读取实时值失败", "根据下标下发指令失败,读取实时值失败", changed.error().err);
        break;
      case BitChangeError::Index:
        fail("读取数据长度不存在对应下标", "根据下标下发指令失败,读取数据长度不存在对应下标");
        break;
      case BitChangeError::Write:
        fail("写指令到设备失败", nullptr, changed.error().err);
        break;
    }
    co_return;
  }
  // Checks the bytes that BitSetter recorded as written.
  if (auto v = co_await verify(ctx, h, unit, "register", offset, quantity, written); !v) {
    fail("写指令到设备失败", nullptr, v.error());
    co_return;
  }
  if (logger::IsLevelEnabled(kDebug))
    logger::WithContext(ctx).Debugf("根据下标下发指令: 设备表={},设备={},指令={}. 写指令到设备成功", table, id,
                                    command.Name);
  if (app) app->LogDebug(table, id, "根据下标下发指令成功");
}

// Writes one command. Indexed ops are handled as bit writes, in op order, before anything else.
// The remaining ops are encoded, grouped into contiguous runs by opsTrim, then written and
// verified one run at a time. A failing run stops the command, and runs already written stay
// written.
asio::awaitable<base::Result<void>> ModbusRTUTCPDriver::Impl::writeCommand(base::Context ctx, models::Device device,
                                                                         models::Command command, WireGate* gate) {
  driver::App* app = App();
  if (app) app->LogInfo(device.Table, device.ID, "指令自动化处理开始:" + DescribeCommands(device.Device.Commands));
  // The handler comes from the pool, keyed by the device's settings.
  auto h = co_await handlers->get(device.Device.Settings);
  if (!h) co_return base::Fail(h.error());
  // The empty check comes after the handler lookup, so a handler error takes precedence.
  if (command.Ops.empty()) co_return base::Fail("写入命令为空");
  // The first op's Single flag applies to every write of the command.
  const bool single = command.Ops[0].Single;
  if (device.Device.Settings.AutoAddr.value_or(false))
    for (models::Op& op : command.Ops) op.Offset = AddWrapping(op.Offset, -1);
  for (models::Op& op : command.Ops) {
    if (op.Index) {
      co_await writeBit(ctx, **h, device, command, op, single, gate);
      continue;
    }
    // The encoder returns the value bytes and a count.
    auto enc = writeTypeConvertFromString(op.DataType, op.Value);
    if (!enc) co_return base::Fail(enc.error());
    op.ValueBytes = std::move(enc->first);
    // Registers count in words, so 5 bytes give 3 registers. Other areas use the count as it is.
    op.Length = op.Area == "register" ? Ceil2(enc->second) : enc->second;
    // Each op fills its own registers: an odd byte count is padded here, not
    // after the run's values are joined, which would shift the ops after it.
    if (op.Area == "register" && op.Length > 0) op.ValueBytes.resize(static_cast<size_t>(op.Length) * 2, 0);
  }
  // Runs are built from ops that already carry their encoded bytes and lengths.
  auto runs = opsTrim(command);
  if (!runs) co_return base::Fail(runs.error());
  const auto unit = static_cast<uint8_t>(device.Device.Settings.Unit.value_or(0));
  for (const auto& run : *runs) {
    const models::Op& first = run.front();
    const models::Op& last = run.back();
    const auto start = static_cast<uint16_t>(first.Offset);
    // The span runs from the first op's start to the last op's end, in unsigned arithmetic
    // truncated to 16 bits. First at 10 and last at 12 with length 2 give 4.
    const auto quantity = static_cast<uint16_t>(static_cast<uint64_t>(last.Offset) +
                                                static_cast<uint64_t>(last.Length) -
                                                static_cast<uint64_t>(first.Offset));
    base::Bytes value;
    // Because each register op was padded to whole registers, every op's bytes land at its own
    // address.
    for (const models::Op& op : run) value.insert(value.end(), op.ValueBytes.begin(), op.ValueBytes.end());
    auto rs = co_await (*h)->Write(ctx, unit, first.Area, start, quantity, single, value, gate);
    if (!rs) co_return base::Fail(rs.error());
    // A verify failure ends the command and is returned as it is.
    if (auto v = co_await verify(ctx, **h, unit, first.Area, start, quantity, value); !v) co_return v;
    if (app) app->LogInfo(device.Table, device.ID, "register写入指令成功:" + base::FormatByteList(*rs));
  }
  co_return base::Ok();
}

// Writes one tag. Area 1 is coils and area 3 is registers. An indexed tag goes through a
// read-modify-write of one bit, and any other tag is encoded and written in a single request. Each
// path then verifies the write. Unlike writeBit, failures are returned to the caller.
asio::awaitable<base::Result<void>> ModbusRTUTCPDriver::Impl::writeTag(base::Context ctx, models::Device device,
                                                                     models::Tag tag, WireGate* gate) {
  driver::App* app = App();
  if (app) app->LogInfo(device.Table, device.ID, "指令自动化处理开始:" + DescribeCommands(device.Device.Commands));
  auto h = co_await handlers->get(device.Device.Settings);
  if (!h) co_return base::Fail(h.error());
  // The shift wraps like writeCommand's, so 0 becomes 65535 on the wire.
  if (device.Device.Settings.AutoAddr.value_or(false)) tag.Offset = AddWrapping(tag.Offset, -1);
  const auto unit = static_cast<uint8_t>(device.Device.Settings.Unit.value_or(0));
  const auto offset = static_cast<uint16_t>(tag.Offset);

  if (tag.Index) {
    // Bit writes are only allowed in area 3.
    if (tag.Area != 3) co_return base::Fail("根据下标写设备数据点,非保持寄存器区域");
    // An absent value has no zero test: refuse rather than guess.
    if (tag.Params.IsAbsent()) co_return base::Fail("根据下标写设备数据点,写入值为空");
    const auto quantity = static_cast<uint16_t>(utils::TypeToQua(tag.DataType));
    const int64_t index = *tag.Index;
    // The tag's value is carried in Params, and any non-zero scalar sets the bit.
    const bool on = !tag.Params.IsZeroScalar();
    base::Bytes written;
    auto changed =
        co_await (*h)->ChangeRegisters(ctx, unit, offset, quantity, tag.Single, BitSetter(index, on, written), gate);
    if (!changed) {
      const base::Error& e = changed.error().err;
      switch (changed.error().stage) {
        case BitChangeError::Read:
          // The Read-stage message drops the underlying error. Only the Write stage wraps it.
          co_return base::Fail("根据下标写设备数据点,读取实时值失败");
        case BitChangeError::Index:
          co_return base::Fail("根据下标写设备数据点,读取数据长度不存在对应下标");
        case BitChangeError::Write:
          co_return base::Fail(base::Error::Wrap("根据下标写设备数据点," + e.Text(), e));
      }
    }
    if (auto v = co_await verify(ctx, **h, unit, "register", offset, quantity, written); !v) co_return v;
    if (logger::IsLevelEnabled(kDebug))
      logger::WithContext(ctx).Debugf("根据下标写设备数据点: 设备表={},设备={},数据点={}. 写设备数据点到设备成功",
                                      device.Table, device.ID, tag.ID);
    if (app) app->LogDebug(device.Table, device.ID, "根据下标下发指令成功");
    co_return base::Ok();
  }

  auto enc = writeTypeConvertFromString(tag.DataType, tag.Params);
  if (!enc) co_return base::Fail(enc.error());
  tag.ValueBytes = std::move(enc->first);
  // Area 3 counts whole registers, as in writeCommand. The area itself is checked only after
  // encoding.
  tag.Length = tag.Area == 3 ? Ceil2(enc->second) : enc->second;
  std::string area;
  if (tag.Area == 1)
    area = "coil";
  else if (tag.Area == 3)
    area = "register";
  else
    co_return base::Fail("写入区域不正确");
  // An odd byte count is padded to whole registers, so that verify compares full words.
  if (tag.Area == 3 && tag.Length > 0) tag.ValueBytes.resize(static_cast<size_t>(tag.Length) * 2, 0);
  // The quantity is registers for area 3 and the encoder's count for coils.
  const auto quantity = static_cast<uint16_t>(tag.Length);
  auto rs = co_await (*h)->Write(ctx, unit, area, offset, quantity, tag.Single, tag.ValueBytes, gate);
  if (!rs) co_return base::Fail(rs.error());
  if (auto v = co_await verify(ctx, **h, unit, area, offset, quantity, tag.ValueBytes); !v) co_return v;
  if (app) app->LogInfo(device.Table, device.ID, "写入数据点成功: " + base::FormatByteList(*rs));
  co_return base::Ok();
}

// Runs `body` as a coroutine on the `io` reactor and blocks the calling thread until one of three
// things happens: a result arrives, `ctx` is cancelled, or its deadline passes. The device is
// looked up on the reactor. A successful command resumes the device's suspended poll job.
base::Result<void> ModbusRTUTCPDriver::Impl::RunCommand(
    const base::Context& ctx, const std::string& table, const std::string& id,
    std::function<asio::awaitable<base::Result<void>>(models::Device, WireGate*)> body) {
  // This state is shared by the caller thread and the reactor. Only the first Set is kept, so a
  // later "driver stopped" or duplicate result is ignored.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<void>> result;
    bool cancelled = false;
    void Set(base::Result<void> r) {
      std::scoped_lock l(mu);
      if (!result) result = std::move(r);
      cv.notify_all();
    }
  };
  // Answers "driver stopped" when the reactor drops the command unfinished.
  struct Sentinel {
    // The sentinel is held by the completion handler. If the handler is destroyed without being
    // called, its destructor answers. If the handler ran first, the result is already set.
    std::shared_ptr<Waiter> w;
    ~Sentinel() {
      if (w) w->Set(base::Fail("driver stopped"));
    }
  };
  // The waiter and the gate are shared because the caller may return early while the reactor still
  // finishes the command and sets a result.
  auto w = std::make_shared<Waiter>();
  auto gate = std::make_shared<WireGate>();
  // The lambda has no captures and takes its arguments by value, so the coroutine frame owns
  // copies that outlive the caller's references.
  auto run = [](Impl* impl, std::string table, std::string id, std::shared_ptr<WireGate> gate,
                std::function<asio::awaitable<base::Result<void>>(models::Device, WireGate*)> body)
      -> asio::awaitable<base::Result<void>> {
    // Looked up on the reactor, where a new configuration replaces the
    // registry and empties the pool in one step: a command sees the old
    // device with the old pool, or the new device with the new one.
    auto device = impl->device.get(table, id);
    // Fails with the shared DeviceNotFound object, so callers can match it with Is.
    if (!device) co_return base::Fail(DeviceNotFound());
    auto r = co_await body(std::move(*device), gate.get());
    if (r) {
      // A suspended unit that carried out a command is back.
      std::shared_ptr<PollJob> job;
      {
        base::MutexLock l(impl->jobsLock);
        // The job pointer is copied out under jobsLock, and resume is called after the lock is
        // released.
        if (auto it = impl->jobIndex.find({table, id}); it != impl->jobIndex.end()) job = it->second;
      }
      if (job && job->health.suspended) impl->resume(*job, "指令执行成功");
    }
    co_return r;
  };
  auto sentinel = std::make_shared<Sentinel>();
  sentinel->w = w;
  // An exception in the coroutine is reported as "driver stopped".
  asio::co_spawn(io, run(this, table, id, gate, std::move(body)),
                 [w, s = std::move(sentinel)](std::exception_ptr e, base::Result<void> r) {
                   w->Set(e ? base::Result<void>(base::Fail("driver stopped")) : std::move(r));
                 });
  // A cancellation only flags the waiter and wakes it. The loop below decides what to answer.
  base::CancelRegistration onCancel = ctx.OnCancel([w] {
    std::scoped_lock l(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  });
  const auto deadline = ctx.Deadline();
  // The lock is held throughout, except while waiting on the condition variable.
  std::unique_lock l(w->mu);
  for (;;) {
    if (w->result) return std::move(*w->result);
    const bool done = w->cancelled || (deadline && base::Context::Clock::now() >= *deadline);
    if (done) {
      // Nothing on the wire: answer now, and nothing of the command is sent later.
      if (gate->Abandon()) return base::Fail(ctx.Err().value_or(base::DeadlineExceeded()));
      // A request on the wire: its real result, within its own time-out.
      w->cv.wait(l, [&] { return w->result.has_value(); });
      // The loop goes round again to return the result now set.
      continue;
    }
    // A wake-up may be spurious or early, so each pass rechecks the result, the cancellation and
    // the deadline.
    if (deadline)
      w->cv.wait_until(l, *deadline);
    else
      w->cv.wait(l);
  }
}

// Parses the command, fills each op's value from Params, and runs writeCommand through RunCommand.
// A missing device and write failures are mapped to logged errors. Success returns an empty value.
base::Result<base::Value> ModbusRTUTCPDriver::Run(const base::Context& ctx, driver::App& app,
                                                  const entity::Command& cmd) {
  auto log = logger::WithContext(ctx);
  if (logger::IsLevelEnabled(kDebug)) log.Debugf("下发指令: 配置={}", entity::Describe(cmd));
  auto command = models::ParseCommand(cmd.Command);
  if (!command) {
    logger::WithContext(logger::NewErrorContext(ctx, command.error()))
        .Errorf("下发指令: 设备表={},设备={}. 解析传入指令失败,格式错误", cmd.Table, cmd.Id);
    return base::Fail(command.error());
  }
  for (models::Op& op : command->Ops) {
    // An op whose Param is not in Params keeps its own Value.
    auto p = command->Params.find(op.Param);
    if (p != command->Params.end()) op.Value = p->second;
  }
  // The first app passed in stays in use for later calls.
  if (impl_->App() == nullptr) impl_->app = &app;
  Impl* impl = impl_.get();
  // The name is copied before the command is moved into the body.
  const std::string name = command->Name;
  auto r = impl->RunCommand(ctx, cmd.Table, cmd.Id,
                            [impl, ctx, command = std::move(*command)](models::Device d, WireGate* gate) {
                              return impl->writeCommand(ctx, std::move(d), command, gate);
                            });
  // A missing device is answered with a plain message instead of the wrapped error.
  if (!r && r.error().Is(DeviceNotFound())) {
    log.Errorf("下发指令: 设备表={},设备={}. 未找到设备", cmd.Table, cmd.Id);
    return base::Fail("未找到相关设备");
  }
  if (!r) {
    logger::WithContext(logger::NewErrorContext(ctx, r.error()))
        .Errorf("下发指令: 设备表={},设备={},指令名称={}. 写指令到设备失败", cmd.Table, cmd.Id, name);
    // The write failure is also reported to the app, with the error text.
    app.LogError(cmd.Table, cmd.Id, fmt::format("指令执行失败: {}", r.error()));
    return base::Fail(r.error());
  }
  if (logger::IsLevelEnabled(kDebug))
    log.Debugf("下发指令: 设备表={},设备={},指令名称={}. 写指令到设备成功", cmd.Table, cmd.Id, name);
  return base::Value();
}

// Mirrors Run for a single tag: it parses the tag and runs writeTag through RunCommand, with the
// same error mapping.
base::Result<base::Value> ModbusRTUTCPDriver::WriteTag(const base::Context& ctx, driver::App& app,
                                                       const entity::Command& cmd) {
  auto log = logger::WithContext(ctx);
  if (logger::IsLevelEnabled(kDebug)) log.Debugf("写入设备数据点: 配置={}", entity::Describe(cmd));
  auto tag = models::ParseTag(cmd.Command);
  if (!tag) {
    // A parse failure is logged with only its text as detail, not with an error context.
    logger::WithContext(logger::NewDetailContext(ctx, tag.error().Text()))
        .Errorf("写入设备数据点: 设备表={},设备={}. 解析传入数据点失败,格式错误", cmd.Table, cmd.Id);
    return base::Fail(tag.error());
  }
  // As in Run, the first app given is kept.
  if (impl_->App() == nullptr) impl_->app = &app;
  Impl* impl = impl_.get();
  const std::string tagId = tag->ID;
  auto r = impl->RunCommand(ctx, cmd.Table, cmd.Id, [impl, ctx, tag = std::move(*tag)](models::Device d, WireGate* gate) {
    return impl->writeTag(ctx, std::move(d), tag, gate);
  });
  if (!r && r.error().Is(DeviceNotFound())) {
    log.Errorf("写入设备数据点: 设备表={},设备={}. 未找到设备", cmd.Table, cmd.Id);
    return base::Fail("未找到相关设备");
  }
  if (!r) {
    logger::WithContext(logger::NewErrorContext(ctx, r.error()))
        .Errorf("写入设备数据点: 设备表={},设备={},数据点={}. 写数据点到设备失败", cmd.Table, cmd.Id, tagId);
    app.LogError(cmd.Table, cmd.Id, fmt::format("数据点写入执行失败: {}", r.error()));
    return base::Fail(r.error());
  }
  if (logger::IsLevelEnabled(kDebug))
    log.Debugf("下发指令: 设备表={},设备={},数据点={}. 写数据点到设备成功", cmd.Table, cmd.Id, tagId);
  return base::Value();
}

}  // namespace services
