// RemoteWrite.cpp -- metric families to a snappy-compressed WriteRequest.

#include "push/RemoteWrite.h"

#include <snappy.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "remote.pb.h"

namespace tavrin {

namespace {

// Appends one series: the metric's labels, target's (a clash keeps the
// metric's as exported_NAME), extra (le, quantile), the name; sorted.
void Add(std::vector<SeriesSample>* out, const std::string& name,
         const std::vector<prometheus::ClientMetric::Label>& metric_labels, const Labels& target,
         const Labels& extra, double value, int64_t timestamp_ms) {
  SeriesSample s;
  s.value = value;
  s.timestamp_ms = timestamp_ms;
  // Target label names are collected first so that a metric label of the same name is renamed
  // rather than duplicated: a metric label instance="a" with target instance="h" gives
  // exported_instance="a" and instance="h".
  std::set<std::string> target_names;
  for (const auto& t : target) target_names.insert(t.first);
  for (const auto& l : metric_labels) {
    if (target_names.count(l.name))
      s.labels.emplace_back("exported_" + l.name, l.value);
    else
      s.labels.emplace_back(l.name, l.value);
  }
  for (const auto& t : target) s.labels.push_back(t);
  for (const auto& e : extra) s.labels.push_back(e);
  s.labels.emplace_back("__name__", name);
  // Pairs compare by name first, so this orders the labels by name, the order the header promises
  // for every sample.
  std::sort(s.labels.begin(), s.labels.end());
  out->push_back(std::move(s));
}

// Infinities get Prometheus' spelling. Other values try precisions 1 to 17 and keep the first text
// that parses back to exactly v, so 0.1 gives "0.1", not "0.10000000000000001". NaN never compares
// equal, so it falls through to the 17-digit form.
std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  snprintf(buf, sizeof buf, "%.17g", v);
  // The shortest form that reads back the same, as Prometheus writes le.
  for (int precision = 1; precision <= 17; precision++) {
    char b[32];
    snprintf(b, sizeof b, "%.*g", precision, v);
    if (strtod(b, nullptr) == v) return b;
  }
  return buf;
}

}  // namespace

std::vector<SeriesSample> ToSeries(const std::vector<prometheus::MetricFamily>& families,
                                   const Labels& target, int64_t timestamp_ms) {
  std::vector<SeriesSample> out;
  for (const auto& family : families) {
    const std::string& name = family.name;
    for (const auto& m : family.metric) {
      const auto& labels = m.label;
      // Any family type not listed below yields no samples.
      switch (family.type) {
        case prometheus::MetricType::Counter:
          Add(&out, name, labels, target, {}, m.counter.value, timestamp_ms);
          break;
        case prometheus::MetricType::Gauge:
          Add(&out, name, labels, target, {}, m.gauge.value, timestamp_ms);
          break;
        case prometheus::MetricType::Untyped:
          Add(&out, name, labels, target, {}, m.untyped.value, timestamp_ms);
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile)
            Add(&out, name, labels, target, {{"quantile", Number(q.quantile)}}, q.value, timestamp_ms);
          Add(&out, name + "_sum", labels, target, {}, m.summary.sample_sum, timestamp_ms);
          Add(&out, name + "_count", labels, target, {}, static_cast<double>(m.summary.sample_count),
              timestamp_ms);
          break;
        case prometheus::MetricType::Histogram: {
          // Without an infinite bucket, a le="+Inf" bucket is added holding sample_count. For
          // example, buckets le=1 (3) and le=5 (7) with count 9 also give le="+Inf" with value 9.
          bool inf = false;
          for (const auto& b : m.histogram.bucket) {
            inf = inf || std::isinf(b.upper_bound);
            Add(&out, name + "_bucket", labels, target, {{"le", Number(b.upper_bound)}},
                static_cast<double>(b.cumulative_count), timestamp_ms);
          }
          if (!inf)
            Add(&out, name + "_bucket", labels, target, {{"le", "+Inf"}},
                static_cast<double>(m.histogram.sample_count), timestamp_ms);
          Add(&out, name + "_sum", labels, target, {}, m.histogram.sample_sum, timestamp_ms);
          Add(&out, name + "_count", labels, target, {}, static_cast<double>(m.histogram.sample_count),
              timestamp_ms);
          break;
        }
        default:
          break;
      }
    }
  }
  return out;
}

std::string EncodeWriteRequest(const std::vector<SeriesSample>& samples) {
  remote::WriteRequest request;
  // Keyed by the whole sorted label list, so samples with equal labels append to one TimeSeries.
  // Series keep the order in which they first appear, and samples keep their input order. The
  // pointers stay valid because protobuf repeated message elements do not move when more are
  // added.
  std::map<Labels, remote::TimeSeries*> by_labels;
  for (const auto& s : samples) {
    remote::TimeSeries*& ts = by_labels[s.labels];
    if (!ts) {
      ts = request.add_timeseries();
      for (const auto& l : s.labels) {
        remote::Label* label = ts->add_labels();
        label->set_name(l.first);
        label->set_value(l.second);
      }
    }
    remote::Sample* sample = ts->add_samples();
    sample->set_value(s.value);
    sample->set_timestamp(s.timestamp_ms);
  }
  return request.SerializeAsString();
}

// On a parse failure, samples is left as it was. Each decoded sample carries its own copy of its
// series' labels.
bool DecodeWriteRequest(const std::string& bytes, std::vector<SeriesSample>* samples) {
  remote::WriteRequest request;
  if (!request.ParseFromString(bytes)) return false;
  samples->clear();
  for (const auto& ts : request.timeseries()) {
    Labels labels;
    for (const auto& l : ts.labels()) labels.emplace_back(l.name(), l.value());
    for (const auto& s : ts.samples()) samples->push_back({labels, s.value(), s.timestamp()});
  }
  return true;
}

// Snappy's raw block format, not its framing format. Compressed pieces cannot simply be joined,
// which is why the pusher uncompresses the pieces before concatenating them.
std::string Compress(const std::string& bytes) {
  std::string out;
  snappy::Compress(bytes.data(), bytes.size(), &out);
  return out;
}

// Returns false on corrupt input, and the pusher then leaves that piece out of a joined body.
bool Uncompress(const std::string& compressed, std::string* bytes) {
  return snappy::Uncompress(compressed.data(), compressed.size(), bytes);
}

}  // namespace tavrin
