// The driver's figures in the Prometheus text format. Label values come from
// the snapshots; the counting itself never sees a label.
#include <string>

#include "internal/services/modbus/driver.h"

namespace services {

namespace {

// Converts Unix milliseconds to seconds for the timestamp gauges, e.g. 1700000123456 becomes
// 1700000123.456.
double Seconds(int64_t unixMs) { return static_cast<double>(unixMs) / 1000.0; }

// Each gateway family gets its header once, even when no sample follows it, then samples labelled
// by host, one gateway snapshot after another.
void WriteGateways(driver::MetricsWriter& w, const std::vector<GatewayFigures>& gateways) {
  w.Family("modbus_rtutcp_gateway_connected", "gauge", "Whether the gateway connection is open (1) or not (0).");
  // The bool is written as 1 or 0.
  for (const auto& g : gateways) w.Sample("modbus_rtutcp_gateway_connected", {{"host", g.host}}, uint64_t{g.connected});

  // Vectors show a series from its first count on, as client libraries do.
  w.Family("modbus_rtutcp_gateway_requests_total", "counter", "Modbus requests sent to the gateway, by function.");
  // Walks each slot of the per-function array and casts the index back to RequestFunction for its
  // label. A zero slot writes nothing, so a function a host never sent has no series.
  for (const auto& g : gateways)
    for (size_t i = 0; i < kRequestFunctions; ++i)
      if (uint64_t n = g.stats.requestsByFunction[i])
        w.Sample("modbus_rtutcp_gateway_requests_total",
                 {{"host", g.host}, {"function", RequestFunctionName(static_cast<RequestFunction>(i))}}, n);

  w.Family("modbus_rtutcp_gateway_failures_total", "counter",
           "Requests without a good answer, by class: timeout, refused, reset, eof, exception, crc, slave_id, other.");
  // The same zero-skipping walk over failure classes, with each slot labelled by FailureClassName.
  for (const auto& g : gateways)
    for (size_t i = 0; i < kFailureClasses; ++i)
      if (uint64_t n = g.stats.failuresByClass[i])
        w.Sample("modbus_rtutcp_gateway_failures_total",
                 {{"host", g.host}, {"class", FailureClassName(static_cast<FailureClass>(i))}}, n);

  w.Family("modbus_rtutcp_gateway_exceptions_total", "counter",
           "Modbus exception answers, by exception code (\"other\": 0 or above 15).");
  for (const auto& g : gateways)
    for (size_t i = 0; i < kExceptionSlots; ++i)
      if (uint64_t n = g.stats.exceptionsByCode[i]) {
        // Slot 0 is the help text's other bucket; any other slot is labelled with its own number,
        // e.g. slot 2 writes code="2".
        std::string code = i == 0 ? "other" : std::to_string(i);
        w.Sample("modbus_rtutcp_gateway_exceptions_total", {{"host", g.host}, {"code", code}}, n);
      }

  // From here on, every host gets a sample even at zero, unlike the vectors above.
  w.Family("modbus_rtutcp_gateway_reconnects_total", "counter", "Re-dials after a failed exchange.");
  for (const auto& g : gateways) w.Sample("modbus_rtutcp_gateway_reconnects_total", {{"host", g.host}}, g.stats.reconnects);
  w.Family("modbus_rtutcp_gateway_late_answers_total", "counter",
           "Answers dropped because they came after their request had timed out.");
  for (const auto& g : gateways)
    w.Sample("modbus_rtutcp_gateway_late_answers_total", {{"host", g.host}}, g.stats.lateAnswers);
  w.Family("modbus_rtutcp_gateway_kept_open_total", "counter",
           "Time-outs of one unit that left the shared connection open because other units answered.");
  for (const auto& g : gateways) w.Sample("modbus_rtutcp_gateway_kept_open_total", {{"host", g.host}}, g.stats.keptOpen);
  w.Family("modbus_rtutcp_gateway_dials_total", "counter", "First dials of the gateway by the connection pool.");
  for (const auto& g : gateways) w.Sample("modbus_rtutcp_gateway_dials_total", {{"host", g.host}}, g.stats.dials);
  w.Family("modbus_rtutcp_gateway_dial_failures_total", "counter", "Failed dials and re-dials.");
  for (const auto& g : gateways)
    w.Sample("modbus_rtutcp_gateway_dial_failures_total", {{"host", g.host}}, g.stats.dialFailures);

  w.Family("modbus_rtutcp_gateway_rtt_seconds", "histogram",
           "Round-trip time of requests that got an answer (good, exception, or failing its CRC or slave id check).");
  // One histogram series per host, written from the snapshot's rtt data.
  for (const auto& g : gateways) w.Histogram("modbus_rtutcp_gateway_rtt_seconds", {{"host", g.host}}, g.stats.rtt);
}

// Device families are labelled by table and device. Only the info gauge also carries the host, so
// a device's counter series keep their labels when its gateway address changes.
void WriteDevices(driver::MetricsWriter& w, const std::vector<DeviceFigures>& devices) {
  // The value is always 1; the information sits in the labels.
  w.Family("modbus_rtutcp_device_info", "gauge", "The gateway address of each polled device (always 1).");
  for (const auto& d : devices)
    w.Sample("modbus_rtutcp_device_info", {{"table", d.table}, {"device", d.device}, {"host", d.host}}, uint64_t{1});

  // One row per plain counter family: its name, its help text and the DeviceFigures member it
  // reads. This lets the loop below write all eight families the same way.
  struct Counter {
    const char* name;
    const char* help;
    // A pointer to a uint64_t member, read as d.*c.field.
    uint64_t DeviceFigures::*field;
  };
  static constexpr Counter kCounters[] = {
      {"modbus_rtutcp_device_polls_total", "Runs of the device's poll job.", &DeviceFigures::polls},
      {"modbus_rtutcp_device_reads_total", "Block (or single-register) reads of the device.", &DeviceFigures::reads},
      {"modbus_rtutcp_device_read_failures_total", "Reads of the device without a usable answer.",
       &DeviceFigures::readFailures},
      {"modbus_rtutcp_device_fields_total", "Fields of the device handed over for publishing.",
       &DeviceFigures::fields},
      {"modbus_rtutcp_device_timeouts_total", "Reads of the device that got no answer in time.",
       &DeviceFigures::timeouts},
      {"modbus_rtutcp_device_skipped_reads_total",
       "Reads left out of a poll after the device timed out on a shared gateway line.", &DeviceFigures::skippedReads},
      {"modbus_rtutcp_device_skipped_polls_total", "Polls left out while the device was suspended.",
       &DeviceFigures::skippedPolls},
      {"modbus_rtutcp_device_probes_total", "Short requests that probed the device while it was suspended.",
       &DeviceFigures::probes},
  };
  // Writes family by family, not device by device, because in the text format all samples of a
  // name must follow its header.
  for (const auto& c : kCounters) {
    w.Family(c.name, "counter", c.help);
    for (const auto& d : devices) w.Sample(c.name, {{"table", d.table}, {"device", d.device}}, d.*c.field);
  }
  w.Family("modbus_rtutcp_device_suspended", "gauge",
           "Whether the device's polls are suspended (1) after time-outs in a row on a shared gateway line.");
  // The bool is written as 1 or 0, like connected above.
  for (const auto& d : devices)
    w.Sample("modbus_rtutcp_device_suspended", {{"table", d.table}, {"device", d.device}}, uint64_t{d.suspended});

  // A device never polled, or never answering, has no timestamp rather than 0.
  w.Family("modbus_rtutcp_device_last_poll_timestamp_seconds", "gauge", "Start of the device's last poll (Unix time).");
  // A zero timestamp writes no sample, so the device is not shown as polled at Unix time 0.
  for (const auto& d : devices)
    if (d.lastPollMs != 0)
      w.Sample("modbus_rtutcp_device_last_poll_timestamp_seconds", {{"table", d.table}, {"device", d.device}},
               Seconds(d.lastPollMs));
  // Same zero skip, applied to lastGoodMs.
  w.Family("modbus_rtutcp_device_last_success_timestamp_seconds", "gauge",
           "End of the device's last poll that handed over a point (Unix time).");
  for (const auto& d : devices)
    if (d.lastGoodMs != 0)
      w.Sample("modbus_rtutcp_device_last_success_timestamp_seconds", {{"table", d.table}, {"device", d.device}},
               Seconds(d.lastGoodMs));
}

}  // namespace

// Writes the unlabelled driver-wide families first, then the gateway families, then the device
// families, each header before its samples.
void WriteMetrics(driver::MetricsWriter& w, const ModbusRTUTCPDriver& d) {
  // Each counter is a separate relaxed load, so the totals in one scrape are not a consistent
  // picture of a single instant.
  const auto& c = d.Counters();
  w.Family("modbus_rtutcp_poll_jobs", "gauge", "Poll jobs of the configuration in force.");
  w.Sample("modbus_rtutcp_poll_jobs", {}, uint64_t{d.Jobs()});
  w.Family("modbus_rtutcp_gateway_connections", "gauge", "Gateway connections held by the pool.");
  w.Sample("modbus_rtutcp_gateway_connections", {}, uint64_t{d.Connections()});
  w.Family("modbus_rtutcp_polls_total", "counter", "Runs of poll jobs.");
  w.Sample("modbus_rtutcp_polls_total", {}, c.polls.load(std::memory_order_relaxed));
  w.Family("modbus_rtutcp_poll_connect_failures_total", "counter", "Polls that could not get their gateway connection.");
  w.Sample("modbus_rtutcp_poll_connect_failures_total", {}, c.connectFailures.load(std::memory_order_relaxed));
  w.Family("modbus_rtutcp_points_total", "counter", "Points handed over for publishing.");
  w.Sample("modbus_rtutcp_points_total", {}, c.points.load(std::memory_order_relaxed));
  // Gateways() and Devices() are each called once, so every family in a section iterates the same
  // list.
  WriteGateways(w, d.Gateways());
  WriteDevices(w, d.Devices());
}

}  // namespace services
