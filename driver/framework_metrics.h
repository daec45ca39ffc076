// The framework's own figures as Prometheus families: the platform link and
// its request streams, and publishing on the message queue.
#pragma once

#include <string_view>

#include "driver/metrics.h"
#include "driver/publish_queue.h"

namespace outbox {
struct Stats;
}

namespace driver {

class Client;

// Link state, open streams, health failures, and requests handled per stream
// with their durations. Without a link (not started yet) the link is down and
// no stream is open.
void WriteLinkMetrics(MetricsWriter& w, const Client* link);

// Publishes, failures, drops and the queue length, labelled with the broker
// type ("mqtt", "rabbit", "kafka").
void WritePublishMetrics(MetricsWriter& w, std::string_view broker, const PublishStats& s);

// The outbox's size on disk, its records waiting, those replayed and dropped.
void WriteOutboxMetrics(MetricsWriter& w, std::string_view broker, const outbox::Stats& s);

}  // namespace driver
