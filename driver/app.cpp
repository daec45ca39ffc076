/*
 * Implements the application object's construction, table resolution, shutdown and outbox figures.
 * The constructor takes the project and publish deadline from Cfg() and sizes the publishing queue
 * by the broker's lanes (one without a broker). Clean stops the queue, then the outbox, then
 * releases the connection.
 */
#include "driver/app.h"

#include <mutex>

#include "conn/outbox/outbox.h"
#include "driver/config.h"

namespace driver {

app::app(std::shared_ptr<mq::MQ> mq, std::function<void()> clean, std::shared_ptr<const TableLookup> tables,
         Options o)
    : mq_(mq),
      clean_(std::move(clean)),
      project_(Cfg().Project),
      mqTimeout_(Cfg().MQ.Timeout),
      tables_(std::move(tables)),
      outbox_(o.outbox),
      queue_(mq, o.queueCapacity, mq ? mq->PublishLanes() : 1, o.outbox) {}

// A zero drain: nothing still queued is waited for.
app::~app() { queue_.Stop(std::chrono::milliseconds(0)); }

void app::SetTableLookup(std::shared_ptr<const TableLookup> tables) {
  base::WriterLock lk(tablesMu_);
  tables_ = std::move(tables);
}

std::shared_ptr<const TableLookup> app::tables() const {
  base::ReaderLock lk(tablesMu_);
  return tables_;
}

base::Result<std::string> app::resolveTable(const std::string& table, const std::string& deviceId) const {
  if (!table.empty()) return table;
  auto lookup = tables();
  std::optional<std::string> found;
  if (lookup) found = lookup->TableOf(deviceId);
  if (!found) return base::Fail("传入表id为空且未在配置中找到");
  // A device listed under several tables is refused even though TableOf found one, so such callers
  // must pass the table.
  if (lookup->TablesOf(deviceId).size() > 1) return base::Fail("传入表id为空且在配置中找到多个表id");
  return *found;
}

std::string app::GetProjectId() const { return Cfg().Project; }

void app::Clean(std::chrono::milliseconds drain) {
  auto release = [this] {
    // call_once: release may run from the queue's Stop and again below, yet the connection is
    // released once.
    std::call_once(cleaned_, [this] {
      if (clean_) clean_();
    });
  };
  queue_.Stop(drain, release);
  // After the queue, which stores what it could not publish; before the
  // connection goes, which a replay under way still uses.
  if (outbox_) outbox_->Stop();
  // Covers a Stop that did not call release.
  release();
}

std::optional<outbox::Stats> app::OutboxStats() const {
  if (!outbox_) return std::nullopt;
  return outbox_->Figures();
}

}  // namespace driver
