// OwnMetrics.h -- the exporter's own series, behind /metrics.

#ifndef TAVRIN_EXPORTER_OWN_METRICS_H
#define TAVRIN_EXPORTER_OWN_METRICS_H

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>

namespace tavrin {

struct OwnMetrics {
  OwnMetrics();

  // The registry's series and the process' own (process_*), in the text
  // exposition format.
  std::string Text();

  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& probes;
  prometheus::Counter& success;
  prometheus::Counter& failure;
  prometheus::Counter& refused;
  prometheus::Histogram& duration;
  prometheus::Gauge& in_flight;
  prometheus::Gauge& relays;  // /ws relays open
  prometheus::Family<prometheus::Counter>& relays_ended;  // by close code
  prometheus::Gauge& web_config_ok;  // the last look at --web.config.file
  // The desk (--web.query-url): reads sent to the store, fleet refreshes by
  // outcome, appliances in the fleet table.
  prometheus::Counter& store_reads;
  prometheus::Family<prometheus::Counter>& desk_refreshes;
  prometheus::Gauge& desk_appliances;
};

}  // namespace tavrin

#endif
