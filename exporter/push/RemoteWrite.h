// RemoteWrite.h -- one probe's series as a Prometheus remote-write request.
//
// Pure functions over values: metric families in, bytes out, so the unit
// tests and the fuzz target call them directly. A request body is a
// protobuf WriteRequest (remote.proto), compressed with snappy's block
// format as remote write 1.0 asks.

#ifndef TAVRIN_EXPORTER_REMOTE_WRITE_H
#define TAVRIN_EXPORTER_REMOTE_WRITE_H

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

using Labels = std::vector<std::pair<std::string, std::string>>;

// One sample of one series: its labels ("__name__" among them, sorted by
// name), value and time in milliseconds since the epoch.
struct SeriesSample {
  Labels labels;
  double value = 0;
  int64_t timestamp_ms = 0;

  bool operator==(const SeriesSample& o) const {
    return labels == o.labels && value == o.value && timestamp_ms == o.timestamp_ms;
  }
};

// The samples of families as a scrape by Prometheus would store them, each
// with target's labels (job, instance) added: a label of the same name that
// the family already has is kept as "exported_NAME", as Prometheus does
// without honor_labels. Histograms and summaries give their _bucket,
// _sum, _count (and quantile) series. Labels come out sorted by name.
std::vector<SeriesSample> ToSeries(const std::vector<prometheus::MetricFamily>& families,
                                   const Labels& target, int64_t timestamp_ms);

// The WriteRequest that carries samples, protobuf-encoded (not compressed).
// Samples with equal labels share one TimeSeries, in the order given.
std::string EncodeWriteRequest(const std::vector<SeriesSample>& samples);

// Decodes a WriteRequest (not compressed) back into samples, one per
// sample in the request, in its order. False when bytes are no WriteRequest.
bool DecodeWriteRequest(const std::string& bytes, std::vector<SeriesSample>* samples);

// Snappy block format, as remote write sends its bodies.
std::string Compress(const std::string& bytes);
bool Uncompress(const std::string& compressed, std::string* bytes);

}  // namespace tavrin

#endif
