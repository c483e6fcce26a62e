// Metrics.h -- from a statistics document to Prometheus series.
//
// Pure functions over bytes: they never touch the network, so the unit tests
// and the fuzz targets call them directly. The series are built in a
// prometheus-cpp registry (one fresh registry per probe, as Prometheus'
// blackbox exporter does) and written with its text serialiser.

#ifndef TAVRIN_EXPORTER_METRICS_H
#define TAVRIN_EXPORTER_METRICS_H

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <string>
#include <vector>

namespace tavrin {

// Looks at one received text. Returns true when it is a complete statistics
// document: a JSON object whose members "network", "services" and "system"
// are all objects. Then, when registry is not null, adds the document's
// series to it. Otherwise returns false and says in *why (one line) why the
// text is no complete document ("not JSON: ...", "no \"system\" object").
bool ReadStatistics(const std::string& text, prometheus::Registry* registry, std::string* why);

// The answer to one probe: tavrin_probe_success, tavrin_probe_duration_seconds
// and, when document is not null (a complete statistics document), its
// series, in the text exposition format.
std::string ProbeExposition(bool success, double duration_seconds, const std::string* document);

// The same answer as metric families: what push mode sends.
std::vector<prometheus::MetricFamily> ProbeFamilies(bool success, double duration_seconds,
                                                   const std::string* document);

// Serialises metric families in the text exposition format (version 0.0.4).
std::string Exposition(const std::vector<prometheus::MetricFamily>& families);

// text with every byte sequence that is not valid UTF-8 (and every NUL)
// replaced by U+FFFD, so that it can stand in a label value.
std::string ValidUtf8(const std::string& text);

}  // namespace tavrin

#endif
