// OwnMetrics.cpp -- the exporter's own series: probes by outcome, their
// durations, those in flight, the version.

#include "OwnMetrics.h"

#include <vector>

#include "probe/Metrics.h"
#include "Process.h"
#include "Server.h"

namespace tavrin {

// The members are made in the order the header declares them. registry comes first, so it exists
// before any family registers in it. The references then point at families and children that the
// registry owns.
OwnMetrics::OwnMetrics()
    : probes(prometheus::BuildCounter()
                 .Name("tavrin_exporter_probes_total")
                 .Help("Probes ended, by outcome (success, failure, refused).")
                 .Register(registry)),
      success(probes.Add({{"outcome", "success"}})),
      failure(probes.Add({{"outcome", "failure"}})),
      refused(probes.Add({{"outcome", "refused"}})),
      duration(prometheus::BuildHistogram()
                   .Name("tavrin_exporter_probe_duration_seconds")
                   .Help("Duration of the probes that reached an appliance, success or not.")
                   .Register(registry)
                   .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5,
                                                                    5, 10, 15, 30, 60})),
      in_flight(prometheus::BuildGauge()
                    .Name("tavrin_exporter_probes_in_flight")
                    .Help("Probes waiting for their appliance.")
                    .Register(registry)
                    .Add({})),
      relays(prometheus::BuildGauge()
                 .Name("tavrin_exporter_relays")
                 .Help("Dashboard connections relayed through /ws now.")
                 .Register(registry)
                 .Add({})),
      relays_ended(prometheus::BuildCounter()
                       .Name("tavrin_exporter_relays_ended_total")
                       .Help("Relays that ended, by the close code the page got (1000: the "
                             "page left).")
                       .Register(registry)),
      web_config_ok(prometheus::BuildGauge()
                        .Name("tavrin_exporter_web_config_last_reload_successful")
                        .Help("1 when the web configuration file was usable at the last look "
                              "(or is not used), 0 when the last good one is kept.")
                        .Register(registry)
                        .Add({})),
      store_reads(prometheus::BuildCounter()
                      .Name("tavrin_exporter_store_reads_total")
                      .Help("Queries the desk sent to the store (--web.query-url).")
                      .Register(registry)
                      .Add({})),
      desk_refreshes(prometheus::BuildCounter()
                         .Name("tavrin_exporter_desk_refreshes_total")
                         .Help("Refreshes of the desk's fleet table, by outcome (success, failure).")
                         .Register(registry)),
      desk_appliances(prometheus::BuildGauge()
                          .Name("tavrin_exporter_desk_appliances")
                          .Help("Appliances in the desk's fleet table now.")
                          .Register(registry)
                          .Add({})) {
  // The gauge starts at 1, so that without --web.config.file it reads as its help promises for a
  // file that is not used.
  web_config_ok.Set(1);
  // No member holds the build_info gauge. The registry keeps it, and it is set to 1 once and never
  // changed.
  prometheus::BuildGauge()
      .Name("tavrin_exporter_build_info")
      .Help("The exporter's version; always 1.")
      .Register(registry)
      .Add({{"version", kVersion}})
      .Set(1);
}

std::string OwnMetrics::Text() {
  // The registry's families come first, then the process_* ones. The process values are read
  // afresh from /proc on every call, so each scrape sees current values.
  std::vector<prometheus::MetricFamily> families = registry.Collect();
  std::vector<prometheus::MetricFamily> process = ProcessMetrics();
  families.insert(families.end(), process.begin(), process.end());
  return Exposition(families);
}

}  // namespace tavrin
