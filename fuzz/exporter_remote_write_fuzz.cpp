// exporter_remote_write_fuzz.cpp -- what push mode sends for a text received
// from an appliance's monitor.
//
// The input's first line is the instance name (made valid UTF-8, as the
// command line's is checked), the rest the monitor's text. The series of two
// probes of it, a second apart, are encoded as one WriteRequest and
// compressed; what comes back through snappy and the protobuf classes
// generated from remote.proto is the same series: every label set once,
// labels sorted with __name__ among them, its two samples in time order with
// the same values, and job and instance on every series.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "probe/Metrics.h"
#include "push/RemoteWrite.h"
#include "fuzz_check.h"
#include "remote.pb.h"

namespace {

uint64_t Bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string instance = tavrin::ValidUtf8(input.substr(0, std::min<size_t>(newline, 64)));
  const std::string text = newline == std::string::npos ? "" : input.substr(newline + 1);

  const bool complete = tavrin::ReadStatistics(text, nullptr, nullptr);
  const auto families = tavrin::ProbeFamilies(complete, 0.25, complete ? &text : nullptr);
  const tavrin::Labels target = {{"instance", instance}, {"job", "tavrin"}};
  std::vector<tavrin::SeriesSample> samples = tavrin::ToSeries(families, target, 1700000000000);
  const size_t per_probe = samples.size();
  FUZZ_CHECK(per_probe >= 2);  // success and duration, always
  for (size_t i = 0; i < per_probe; i++) {
    tavrin::SeriesSample later = samples[i];
    later.timestamp_ms += 1000;
    samples.push_back(later);
  }

  std::string bytes;
  FUZZ_CHECK(tavrin::Uncompress(tavrin::Compress(tavrin::EncodeWriteRequest(samples)), &bytes));
  tavrin::remote::WriteRequest request;
  FUZZ_CHECK(request.ParseFromString(bytes));

  std::map<tavrin::Labels, std::vector<std::pair<int64_t, uint64_t>>> want, got;
  for (const auto& s : samples) want[s.labels].emplace_back(s.timestamp_ms, Bits(s.value));
  FUZZ_CHECK(static_cast<size_t>(request.timeseries_size()) == want.size());
  for (const auto& ts : request.timeseries()) {
    tavrin::Labels labels;
    bool named = false, has_instance = false, has_job = false;
    for (const auto& l : ts.labels()) {
      labels.emplace_back(l.name(), l.value());
      named = named || (l.name() == "__name__" && !l.value().empty());
      has_instance = has_instance || (l.name() == "instance" && l.value() == instance);
      has_job = has_job || (l.name() == "job" && l.value() == "tavrin");
    }
    FUZZ_CHECK(named && has_instance && has_job);
    FUZZ_CHECK(std::is_sorted(labels.begin(), labels.end()));
    FUZZ_CHECK(ts.samples_size() == 2);
    FUZZ_CHECK(got.count(labels) == 0);
    for (const auto& s : ts.samples()) got[labels].emplace_back(s.timestamp(), Bits(s.value()));
  }
  FUZZ_CHECK(got == want);

  // The decoder the unit tests use agrees with the generated classes.
  std::vector<tavrin::SeriesSample> decoded;
  FUZZ_CHECK(tavrin::DecodeWriteRequest(bytes, &decoded));
  FUZZ_CHECK(decoded.size() == samples.size());
  return 0;
}
