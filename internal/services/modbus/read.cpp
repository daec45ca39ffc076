// The poll cycle: one job per device, one run per period.
#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/models/address.h"
#include "internal/services/device/decode.h"
#include "internal/services/modbus/driver_impl.h"
#include "logger/logger.h"
#include "base/async_mutex.h"

namespace services {
namespace {

// This level is checked with IsLevelEnabled before any debug text is built, so a disabled level
// costs no formatting.
constexpr logger::LogLevel kDebug = 5;

// Returns wall-clock Unix milliseconds, used for figures and point times. The rate limit in Failed
// uses the steady clock instead.
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Stores the wall-clock time of the latest published point as a lone relaxed store; nothing else
// is ordered by it.
void PointOutcome::Published() { lastGoodMs_.store(NowMillis(), std::memory_order_relaxed); }

void PointOutcome::Failed(const base::Error& e) {
  // A broker that stays away fails every point: once a second is enough to tell.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = nextReportMs_.load(std::memory_order_relaxed);
  // Only a caller whose compare-exchange moves the deadline 1000 ms on goes on to log. A racing
  // caller fails the exchange and returns. E.g. with next=5000 and now=5200, one caller sets 6200
  // and logs, and the others return until 6200.
  if (now < next || !nextReportMs_.compare_exchange_strong(next, now + 1000, std::memory_order_relaxed)) return;
  logger::WithContext(logger::NewErrorContext(ctx_, e))
      .Errorf("读取设备数据: 设备表={},设备={}. 存数据点失败", table_, device_);
  if (app_ != nullptr) app_->LogError(table_, device_, fmt::format("存数据点:{}", e));
}

// Turns Interval seconds into milliseconds, e.g. 0.2 gives 200 ms. A missing, zero, negative or
// NaN interval gives 1 ms, because !(ms > 0) is also true for NaN. Values below 1 ms, e.g. 0.0004,
// are raised to 1 ms.
std::chrono::milliseconds pollPeriod(const models::Device& d) {
  double ms = d.Device.Settings.Interval.value_or(0) * 1000;
  if (!(ms > 0)) ms = 1;
  return std::chrono::milliseconds(ms >= 1 ? static_cast<int64_t>(ms) : 1);
}

// Registers one device's poll job. It builds the PollJob with the handler pool's current
// generation, indexes it by table and device, and schedules readOnce every period starting at
// first.
void ModbusRTUTCPDriver::Impl::readCron(const base::Context& ctx, const DeviceEntry& device,
                                        std::shared_ptr<const PollPlan> plan, std::chrono::milliseconds period,
                                        std::chrono::steady_clock::time_point first, bool sharedLine) {
  auto job = std::make_shared<PollJob>(PollJob{
      ctx, device.device, device.tags, period, std::move(plan), handlers->generation(), sharedLine, {},
      std::make_shared<PointOutcome>(ctx, device.device->Table, device.device->ID, App()), {}});
  // These labels are fixed here; readOnce later looks up its handler by this same host text.
  job->figures.table = device.device->Table;
  job->figures.device = device.device->ID;
  job->figures.host = AddressText(device.device->Device.Settings);
  {
    // jobs and jobIndex change together under jobsLock. A second job for the same table and device
    // replaces the index entry, but both jobs stay in jobs.
    base::MutexLock l(jobsLock);
    jobs.push_back(job);
    jobIndex[{device.device->Table, device.device->ID}] = job;
  }
  // The closure holds its own shared_ptr to the job. Each tick's time is passed to readOnce, which
  // stamps the point with it.
  c->AddFunc(period, first, [this, job](std::chrono::steady_clock::time_point tick) { return readOnce(job, tick); });
}

// Runs one poll. It counts the poll and skips it while the job is suspended and no probe is due.
// Otherwise it finds or dials the handler, reads under the handler's poll turn, updates the unit's
// health, then logs the fields and hands them over as one point.
asio::awaitable<void> ModbusRTUTCPDriver::Impl::readOnce(std::shared_ptr<PollJob> job,
                                                         std::chrono::steady_clock::time_point tick) {
  const base::Context& ctx = job->ctx;
  const models::Device& d = *job->device;
  ++counters.polls;
  ++job->figures.polls;
  job->figures.lastPollMs = NowMillis();
  if (logger::IsLevelEnabled(kDebug))
    logger::WithContext(ctx).Debugf("读取设备数据: 设备表={},设备={},周期={:.6f}s", d.Table, d.ID,
                                    static_cast<double>(job->period.count()) / 1000.0);
  // A suspended unit only gets its probes, when they fall due.
  if (job->health.suspended && std::chrono::steady_clock::now() < job->health.nextProbe) {
    ++job->figures.skippedPolls;
    co_return;
  }
  // Looks the handler up by host first; only a miss dials through get, using the job's generation.
  std::shared_ptr<ModbusRTUTCPHandler> h = handlers->find(job->figures.host);
  if (!h) {
    auto dialled = co_await handlers->get(d.Device.Settings, job->generation);
    if (!dialled) {
      // A connect failure counts only in the driver totals, not in the device's figures.
      ++counters.connectFailures;
      logger::WithContext(logger::NewErrorContext(ctx, dialled.error()))
          .Errorf("读取设备数据: 设备表={},设备={}. 设备连接失败", d.Table, d.ID);
      co_return;
    }
    h = std::move(*dialled);
  }
  std::vector<entity::Field> fields;
  {
    // Every job using this handler waits for the same turn, so only one poll at a time exchanges
    // requests through it.
    base::AsyncMutex& turn = h->PollTurn();
    // Taken at once when free (no coroutine frame); false: cancelled from
    // outside, not ours to release. (No co_await inside && or ?: with g++ 12.)
    if (!turn.try_lock()) {
      if (!co_await turn.lock()) co_return;
    }
    base::AsyncLockGuard release(turn);
    // A suspended job that gets here is due for a probe, and it polls only if the probe is
    // answered. On a miss, probe has already counted the skipped poll.
    if (job->health.suspended) {
      const bool back = co_await probe(*h, *job);
      if (!back) co_return;
    }
    // These per-poll flags are set by noteRead and read by afterPoll, so health reflects this poll
    // alone.
    job->answered = job->timedOut = false;
    // Not a conditional expression: g++ 12 miscompiles co_await in one.
    if (job->plan)
      fields = co_await readBlocks(ctx, *h, *job);
    else
      fields = co_await readEach(ctx, *h, *job);
    afterPoll(*job);
  }
  // When no field was decoded, there is no point and no log line.
  if (fields.empty()) co_return;
  driver::App* app = App();
  if (app == nullptr) co_return;
  // One buffer for the driver-log message, the reactor's own: a description is
  // a few kilobytes, past the allocator's caches. It is made escaped for the
  // message's JSON (the prefix needs no escaping); the debug line shows the
  // same text unescaped.
  constexpr std::string_view kPrefix = "读取数据,返回值: ";
  const entity::TagDescriptions* described = job->plan ? &job->plan->described : nullptr;
  if (logger::IsLevelEnabled(kDebug)) {
    std::string text;
    entity::AppendDescription(text, fields, described);
    logger::WithContext(ctx).Debugf("读取设备数据: 设备表={},设备={},返回值={}", d.Table, d.ID, text);
  }
  // This member buffer is reused poll after poll, and assign keeps its capacity, so once grown the
  // message needs no new allocation.
  std::string& message = describeScratch;
  message.assign(kPrefix);
  entity::AppendDescriptionEscaped(message, fields, described);
  app->LogDebugEscaped(d.Table, d.ID, message);
  const size_t count = fields.size();
  // writePoint moves the fields out and back, so their storage can return to spareFields. The
  // count is taken first, for the figure.
  auto r = writePoint(ctx, d.Table, d.ID, fields, tick, job->outcome);
  spareFields.give(std::move(fields));
  if (r)
    job->figures.fields += count;
  else
    job->outcome->Failed(r.error());
}

// Builds a Point with the wall-clock time and the schedule tick, counts it whether or not
// WritePoints succeeds, and hands it over. The fields go into the point and move back into the
// caller's vector on the success and failure paths after the app check.
base::Result<void> ModbusRTUTCPDriver::Impl::writePoint(const base::Context& ctx, const std::string& tableId,
                                                        const std::string& deviceId,
                                                        std::vector<entity::Field>& fields,
                                                        std::chrono::steady_clock::time_point tick,
                                                        std::shared_ptr<entity::PointOutcome> outcome) {
  driver::App* app = App();
  if (app == nullptr) return base::Fail("no application object");
  entity::Point p;
  p.Table = tableId;
  p.ID = deviceId;
  p.Fields = std::move(fields);
  p.UnixTime = NowMillis();
  p.Tick = tick;
  p.Outcome = std::move(outcome);
  ++counters.points;
  auto r = app->WritePoints(ctx, p);
  fields = std::move(p.Fields);  // back to the caller, storage and all
  return r;
}

// What a block's answer (or its failure) leaves: log lines and decoded fields.
// Kept out of the coroutines, so their frames hold none of its temporaries.
void ModbusRTUTCPDriver::Impl::blockRead(const base::Context& ctx, const PollJob& job, const ReadBlock& b,
                                         const base::Result<modbus::Bytes>& r, std::vector<entity::Field>& fields) {
  const models::Device& d = *job.device;
  const auto unit = static_cast<uint8_t>(d.Device.Settings.Unit.value_or(0));
  const auto start = static_cast<uint16_t>(b.Start);
  const auto quantity = static_cast<uint16_t>(b.Quantity);
  driver::App* app = App();
  // Counts into the driver total only; readBlocks counts the device's own figure before calling
  // here.
  if (!r) {
    ++counters.readFailures;
    logger::WithContext(logger::NewErrorContext(ctx, r.error()))
        .Errorf("读取设备数据: 设备表={},设备={},站号={},区域={},偏移地址={},寄存器个数={}. 读数据点失败", d.Table, d.ID,
                unit, b.Area, start, quantity);
    if (app)
      app->LogError(d.Table, d.ID,
                    fmt::format("读取设备数据错误:区域={},偏移地址={},寄存器个数={}:{}", b.Area, start, quantity,
                                r.error()));
    return;
  }
  if (app) {
    std::string& message = lineScratch;
    message.clear();
    // Appended piece by piece: a format call costs more than the rest of the line.
    auto number = [&message](int64_t v) {
      char digits[24];
      // to_chars writes at most 20 characters for an int64_t, so 24 bytes are enough; ptr marks
      // the end of the text.
      message.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    };
    message.append("读取设备返回值: area=");
    number(b.Area);
    message.append(",offset=");
    number(start);
    message.append(",quantity=");
    number(quantity);
    message.append(": ");
    base::AppendByteList(message, r->span());
    app->LogDebugEscaped(d.Table, d.ID, message);  // digits and fixed text: nothing to escape
  }
  // Storage is taken on the first good answer and sized to the device's tag count, so a poll whose
  // reads all fail takes none.
  if (fields.capacity() == 0) fields = spareFields.take(job.tags->size());
  auto decoded = resultsConvert(b.Tags, r->span(), fields);
  // A decode error is logged, and readBlocks still moves on to the next block.
  if (!decoded) {
    logger::WithContext(logger::NewErrorContext(ctx, decoded.error()))
        .Errorf("读取设备数据: 设备表={},设备={}. 解析读取的设备数据", d.Table, d.ID);
    if (app) app->LogError(d.Table, d.ID, fmt::format("解析读取的设备数据错误:{}", decoded.error()));
  }
}

void ModbusRTUTCPDriver::Impl::blockDebug(const base::Context& ctx, const PollJob& job, const ReadBlock& b) {
  const models::Device& d = *job.device;
  logger::WithContext(ctx).Debugf("读取设备数据: 设备表={},设备={},站号={},区域={},偏移地址={},寄存器个数={}", d.Table,
                                  d.ID, static_cast<uint8_t>(d.Device.Settings.Unit.value_or(0)), b.Area,
                                  static_cast<uint16_t>(b.Start), static_cast<uint16_t>(b.Quantity));
}

// Reads the plan's blocks in order, one request each. A time-out on a shared line stops the poll
// and counts the blocks left unread.
asio::awaitable<std::vector<entity::Field>> ModbusRTUTCPDriver::Impl::readBlocks(const base::Context& ctx,
                                                                                ModbusRTUTCPHandler& h,
                                                                                PollJob& job) {
  // Grown as blocks arrive: a poll waiting for its gateway holds no field storage.
  std::vector<entity::Field> fields;
  const auto unit = static_cast<uint8_t>(job.device->Device.Settings.Unit.value_or(0));
  const bool debug = logger::IsLevelEnabled(kDebug);
  const auto& blocks = job.plan->blocks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ReadBlock& b = blocks[i];
    if (debug) blockDebug(ctx, job, b);
    const base::Result<modbus::Bytes> r =
        co_await h.Read(ctx, unit, b.Area, static_cast<uint16_t>(b.Start), static_cast<uint16_t>(b.Quantity));
    ++job.figures.reads;
    if (!r) ++job.figures.readFailures;
    blockRead(ctx, job, b, r, fields);
    // E.g. a time-out on block 0 of 3 adds 2 skipped reads.
    if (noteRead(job, r)) {
      job.figures.skippedReads += blocks.size() - 1 - i;
      break;
    }
  }
  co_return fields;
}

// Reads one register per request and joins each tag's answers before decoding that tag alone. A
// failed register is skipped, which leaves its tag short.
asio::awaitable<std::vector<entity::Field>> ModbusRTUTCPDriver::Impl::readEach(const base::Context& ctx,
                                                                              ModbusRTUTCPHandler& h, PollJob& job) {
  const models::Device& d = *job.device;
  const std::vector<models::Tag>& tags = *job.tags;
  const auto unit = static_cast<uint8_t>(d.Device.Settings.Unit.value_or(0));
  driver::App* app = App();
  std::vector<entity::Field> fields;
  const bool debug = logger::IsLevelEnabled(kDebug);

  bool silent = false;  // the unit timed out on a shared line: the rest is skipped
  for (const models::Tag& tag : tags) {
    if (silent) {
      // Each remaining register counts as one skipped read; a negative Length counts zero.
      job.figures.skippedReads += static_cast<uint64_t>(std::max<int64_t>(tag.Length, 0));
      continue;
    }
    base::Bytes bytes;
    for (int64_t i = 0; i < tag.Length && !silent; ++i) {
      const auto address = static_cast<uint16_t>(tag.Offset + i);
      if (debug)
        logger::WithContext(ctx).Debugf(
            "单寄存器读取设备数据: 设备表={},设备={},站号={},区域={},偏移地址={},寄存器个数={}", d.Table, d.ID, unit,
            tag.Area, address, 1);
      auto r = co_await h.Read(ctx, unit, tag.Area, address, 1);
      ++job.figures.reads;
      silent = noteRead(job, r);
      // Counts the registers of this tag after the one that timed out, e.g. Length 4 timing out at
      // i=1 skips 2. Later tags add theirs at the top of the loop.
      if (silent) job.figures.skippedReads += static_cast<uint64_t>(tag.Length - 1 - i);
      if (!r) {
        ++counters.readFailures;
        ++job.figures.readFailures;
        logger::WithContext(logger::NewErrorContext(ctx, r.error()))
            .Errorf("单寄存器读取设备数据: 设备表={},设备={},站号={},区域={},偏移地址={},寄存器个数={}. 读数据点失败",
                    d.Table, d.ID, unit, tag.Area, address, 1);
        if (app)
          app->LogError(d.Table, d.ID,
                        fmt::format("读取设备数据错误:区域={},偏移地址={},寄存器个数={}:{}", tag.Area, address, 1,
                                    r.error()));
        // The loop moves on to the next register, so one bad address shortens the tag instead of
        // ending it.
        continue;
      }
      bytes.insert(bytes.end(), r->begin(), r->end());
    }
    if (app)
      app->LogDebug(d.Table, d.ID,
                    fmt::format("单寄存器读取设备返回值: area={},offset={},quantity={}: {}", tag.Area, tag.Offset,
                                tag.Length, base::FormatByteList(bytes)));
    // Coils read one at a time answer one byte each, bit 0 being the coil:
    // gather those bits back into packed form for decoding.
    // A failed address leaves the tag short, which decoding must refuse too;
    // with no byte at all decoding says the answer was empty.
    bool coils = tag.Area == 1 || tag.Area == 2;
    // A short coil tag is one where some registers answered but fewer than Length did. When all
    // answered, or none did, the bytes are packed, and an empty answer packs to zero bytes.
    bool short_coils = coils && !bytes.empty() && static_cast<int64_t>(bytes.size()) < tag.Length;
    if (coils && !short_coils) {
      // Bit k goes to byte k/8, bit k%8. E.g. Length 10 with coils 0 and 9 on packs to {0x01,
      // 0x02}.
      base::Bytes packed((bytes.size() + 7) / 8, 0);
      for (size_t k = 0; k < bytes.size(); ++k)
        if (bytes[k] & 1) packed[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      bytes = std::move(packed);
    }
    auto decoded = short_coils ? base::Result<void>(base::Fail("解析数据超过读到的数据长度"))
                               : resultsConvert(std::span<const models::Tag>(&tag, 1), bytes, fields);
    if (!decoded) {
      logger::WithContext(logger::NewErrorContext(ctx, decoded.error()))
          .Errorf("单寄存器读取设备数据: 设备表={},设备={}. 解析读取的设备数据", d.Table, d.ID);
      if (app) app->LogError(d.Table, d.ID, fmt::format("解析读取的设备数据错误:{}", decoded.error()));
      continue;
    }
  }
  co_return fields;
}

// Notes one read's outcome in the job's flags. It returns true only for a time-out on a shared
// line, which tells the caller to skip the rest of the poll. An exception answer counts as
// answered, and other failures leave both flags alone.
bool ModbusRTUTCPDriver::Impl::noteRead(PollJob& job, const base::Result<modbus::Bytes>& r) {
  if (r) {
    job.answered = true;
    return false;
  }
  const FailureClass cls = ClassifyFailure(r.error()).cls;
  if (cls != FailureClass::Timeout) {
    if (cls == FailureClass::Exception) job.answered = true;
    return false;
  }
  ++job.figures.timeouts;
  job.timedOut = true;
  return job.sharedLine;
}

// Runs only for a shared line. Any answer, or a poll with no time-out, resets the count; otherwise
// the count grows. With suspendAfter 3, the third all-time-out poll in a row suspends the job.
void ModbusRTUTCPDriver::Impl::afterPoll(PollJob& job) {
  if (!job.sharedLine) return;
  UnitHealth& health = job.health;
  if (job.answered || !job.timedOut) {
    health.timeoutsInRow = 0;
    return;
  }
  if (++health.timeoutsInRow >= options.suspendAfter && !health.suspended) suspend(job);
}

void ModbusRTUTCPDriver::Impl::suspend(PollJob& job) {
  UnitHealth& health = job.health;
  const models::Device& d = *job.device;
  health.suspended = true;
  job.figures.suspended = true;
  // The first probe interval is the poll period, capped at probeMax; probe doubles it after each
  // miss.
  health.probeEvery = std::min(job.period, options.probeMax);
  health.nextProbe = std::chrono::steady_clock::now() + health.probeEvery;
  logger::WithContext(job.ctx)
      .Warnf("读取设备数据: 设备表={},设备={}. 连续{}次读取超时,暂停轮询,{}ms后探测", d.Table, d.ID,
             health.timeoutsInRow, health.probeEvery.count());
  if (driver::App* app = App())
    app->LogError(d.Table, d.ID, fmt::format("设备无响应,暂停轮询:连续{}次读取超时", health.timeoutsInRow));
}

void ModbusRTUTCPDriver::Impl::resume(PollJob& job, const char* why) {
  UnitHealth& health = job.health;
  const models::Device& d = *job.device;
  // Resets to a default-constructed UnitHealth, which drops the time-out count and the probe
  // schedule together.
  health = UnitHealth{};
  job.figures.suspended = false;
  logger::WithContext(job.ctx).Infof("读取设备数据: 设备表={},设备={}. 设备恢复响应({}),恢复轮询", d.Table, d.ID, why);
  if (driver::App* app = App()) app->LogInfo(d.Table, d.ID, "设备恢复响应,恢复轮询");
}

// Sends one probe with the handler's probe timeout, using the poll's first read. Any answer, even
// a Modbus exception, resumes the job and lets this poll go on. A miss counts a skipped poll and
// doubles the interval up to probeMax, e.g. 200, 400, 800, 1600, 1600 ms.
asio::awaitable<bool> ModbusRTUTCPDriver::Impl::probe(ModbusRTUTCPHandler& h, PollJob& job) {
  const models::Device& d = *job.device;
  const auto unit = static_cast<uint8_t>(d.Device.Settings.Unit.value_or(0));
  // The first read of a poll, as a probe: a block of the plan, or the first
  // tag's first register.
  int64_t area = 0, start = 0, quantity = 1;
  if (job.plan && !job.plan->blocks.empty()) {
    const ReadBlock& b = job.plan->blocks[0];
    area = b.Area;
    start = b.Start;
    quantity = b.Quantity;
  } else if (!job.tags->empty()) {
    area = job.tags->front().Area;
    start = job.tags->front().Offset;
  }
  ++job.figures.probes;
  auto r = co_await h.Probe(job.ctx, unit, area, static_cast<uint16_t>(start), static_cast<uint16_t>(quantity),
                            h.ProbeTimeout());
  if (r || ClassifyFailure(r.error()).cls == FailureClass::Exception) {
    resume(job, "探测应答");
    co_return true;
  }
  if (ClassifyFailure(r.error()).cls == FailureClass::Timeout) ++job.figures.timeouts;
  UnitHealth& health = job.health;
  ++job.figures.skippedPolls;
  health.probeEvery = std::min(health.probeEvery * 2, options.probeMax);
  health.nextProbe = std::chrono::steady_clock::now() + health.probeEvery;
  co_return false;
}

}  // namespace services
