/*
 * Renders the framework's link, publishing and outbox figures into a MetricsWriter, one family
 * after another in a fixed order. Each function opens every one of its families with Family() and
 * writes that family's samples right after it, so a writer takes each function once per scrape.
 * Figures are read one by one with relaxed loads, so a scrape shows values taken at slightly
 * different moments, not one snapshot.
 */
#include "driver/framework_metrics.h"

#include "conn/outbox/outbox.h"
#include "driver/client.h"

namespace driver {

void WriteLinkMetrics(MetricsWriter& w, const Client* link) {
  // A missing link leaves f null. The three link families below still get one sample each, reading
  // as down, no streams and no failures.
  const LinkFigures* f = link != nullptr ? &link->Figures() : nullptr;
  w.Family("modbus_rtutcp_link_up", "gauge", "Whether the driver manager answered the last health call (1) or not (0).");
  // The bool converts to 1 or 0 as the gauge value.
  w.Sample("modbus_rtutcp_link_up", {}, uint64_t{f != nullptr && f->up.load(std::memory_order_relaxed)});
  w.Family("modbus_rtutcp_link_open_streams", "gauge", "Request streams open to the driver manager (7 when healthy).");
  const int32_t open = link != nullptr ? link->StreamCount() : 0;
  // StreamCount is signed; a negative count is written as 0 rather than wrapping to a huge
  // unsigned value.
  w.Sample("modbus_rtutcp_link_open_streams", {}, static_cast<uint64_t>(open > 0 ? open : 0));
  w.Family("modbus_rtutcp_link_health_failures_total", "counter",
           "Failed health calls and answers that the manager does not know this driver.");
  w.Sample("modbus_rtutcp_link_health_failures_total", {},
           f != nullptr ? f->healthFailures.load(std::memory_order_relaxed) : uint64_t{0});
  // Without a link the per-stream families are left out of the scrape altogether, not written as
  // zeros.
  if (f == nullptr) return;

  w.Family("modbus_rtutcp_stream_requests_total", "counter", "Requests handled, by stream.");
  // kStreamNames[i] labels streams[i], so the names and the stream figures must stay in the same
  // order.
  for (size_t i = 0; i < kStreamNames.size(); ++i)
    w.Sample("modbus_rtutcp_stream_requests_total", {{"stream", kStreamNames[i]}},
             f->streams[i].requests.load(std::memory_order_relaxed));
  w.Family("modbus_rtutcp_stream_request_failures_total", "counter", "Requests answered with code 400, by stream.");
  for (size_t i = 0; i < kStreamNames.size(); ++i)
    w.Sample("modbus_rtutcp_stream_request_failures_total", {{"stream", kStreamNames[i]}},
             f->streams[i].failures.load(std::memory_order_relaxed));
  w.Family("modbus_rtutcp_stream_request_duration_seconds", "histogram",
           "Time from a request's receipt to its answer, by stream.");
  // Load copies the atomic counts into a plain histogram. Each stream gives its own set of bucket,
  // sum and count lines.
  for (size_t i = 0; i < kStreamNames.size(); ++i)
    w.Histogram("modbus_rtutcp_stream_request_duration_seconds", {{"stream", kStreamNames[i]}},
                f->streams[i].duration.Load());
}

// Each family holds one sample labelled with the broker. One call per writer, since a second call
// would start the same names again.
void WritePublishMetrics(MetricsWriter& w, std::string_view broker, const PublishStats& s) {
  w.Family("modbus_rtutcp_publishes_total", "counter", "Messages the broker client reported published.");
  w.Sample("modbus_rtutcp_publishes_total", {{"broker", broker}}, s.published);
  w.Family("modbus_rtutcp_publish_failures_total", "counter", "Messages the broker client reported failed.");
  w.Sample("modbus_rtutcp_publish_failures_total", {{"broker", broker}}, s.failed);
  w.Family("modbus_rtutcp_publish_dropped_total", "counter",
           "Messages never published: the queue was full, or they were still queued at shutdown.");
  w.Sample("modbus_rtutcp_publish_dropped_total", {{"broker", broker}}, s.dropped);
  w.Family("modbus_rtutcp_publish_queue_length", "gauge", "Messages waiting for a publishing thread.");
  w.Sample("modbus_rtutcp_publish_queue_length", {{"broker", broker}}, s.queued);
  w.Family("modbus_rtutcp_point_lateness_seconds", "histogram",
           "From a poll's tick to its point accepted by the broker client.");
  w.Histogram("modbus_rtutcp_point_lateness_seconds", {{"broker", broker}}, s.lateness);
}

// Bytes and records are gauges of the present state; stored, replayed and dropped are running
// counters taken from the same Stats.
void WriteOutboxMetrics(MetricsWriter& w, std::string_view broker, const outbox::Stats& s) {
  w.Family("modbus_rtutcp_outbox_bytes", "gauge", "Bytes of the outbox's segment files on disk.");
  w.Sample("modbus_rtutcp_outbox_bytes", {{"broker", broker}}, s.bytes);
  w.Family("modbus_rtutcp_outbox_records", "gauge", "Data points in the outbox waiting for the broker.");
  w.Sample("modbus_rtutcp_outbox_records", {{"broker", broker}}, s.records);
  w.Family("modbus_rtutcp_outbox_stored_total", "counter", "Data points stored in the outbox.");
  w.Sample("modbus_rtutcp_outbox_stored_total", {{"broker", broker}}, s.stored);
  w.Family("modbus_rtutcp_outbox_replayed_total", "counter",
           "Data points replayed from the outbox and accepted by the broker client.");
  w.Sample("modbus_rtutcp_outbox_replayed_total", {{"broker", broker}}, s.replayed);
  w.Family("modbus_rtutcp_outbox_dropped_total", "counter",
           "Data points the outbox lost: its oldest segment dropped at the size bound, or the disk refused them.");
  w.Sample("modbus_rtutcp_outbox_dropped_total", {{"broker", broker}}, s.dropped);
}

}  // namespace driver
