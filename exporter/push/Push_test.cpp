// Push mode's pure parts: the remote-write encoding, the backlog's order and
// bounds, and what a receiver's answer means.

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cmath>
#include <map>
#include <sstream>

#include "push/Backlog.h"
#include "probe/Metrics.h"
#include "push/PushSender.h"
#include "push/RemoteWrite.h"

namespace tavrin {
namespace {

const char kDocument[] =
    R"({"network":{"gateway":{"Avg":0.5,"Loss":0,"Max":0.75,"Min":0.25}},"services":{"updatelevel":"2","version":"1.1"},)"
    R"("system":{"cpu":{"Avg1":0.15,"Cores":4},"disk":{"Free":25,"Used":3},"serviceTMS":true}})";

// "name{a="x",b="y"}" from sorted labels, as the text format writes them.
std::string Key(const Labels& labels) {
  std::string name, rest;
  for (const auto& l : labels) {
    if (l.first == "__name__") name = l.second;
    else rest += (rest.empty() ? "" : ",") + l.first + "=\"" + l.second + "\"";
  }
  return rest.empty() ? name : name + "{" + rest + "}";
}

TEST(ToSeries, GivesTheSameSeriesAsTheProbeAnswerWithJobAndInstance) {
  const std::string document = kDocument;
  std::vector<SeriesSample> series =
      ToSeries(ProbeFamilies(true, 0.25, &document), {{"instance", "box-1"}, {"job", "tavrin"}},
               1700000000123);
  // The text /probe answers, with the two target labels added by hand.
  std::map<std::string, double> expected;
  std::istringstream text(ProbeExposition(true, 0.25, &document));
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    std::string key = line.substr(0, blank);
    size_t brace = key.find('{');
    std::string labels = brace == std::string::npos ? "" : key.substr(brace + 1, key.size() - brace - 2);
    std::string name = key.substr(0, brace);
    // instance and job sort before and after these labels as they fall.
    std::map<std::string, std::string> all = {{"instance", "\"box-1\""}, {"job", "\"tavrin\""}};
    for (size_t at = 0; at < labels.size();) {
      size_t eq = labels.find('=', at), end = labels.find("\",", eq);
      end = end == std::string::npos ? labels.size() : end + 1;
      all[labels.substr(at, eq - at)] = labels.substr(eq + 1, end - eq - 1);
      at = end + 1;
    }
    std::string rebuilt;
    for (const auto& l : all) rebuilt += (rebuilt.empty() ? "" : ",") + l.first + "=" + l.second;
    expected[name + "{" + rebuilt + "}"] = std::stod(line.substr(blank + 1));
  }
  std::map<std::string, double> got;
  for (const auto& s : series) {
    EXPECT_TRUE(std::is_sorted(s.labels.begin(), s.labels.end()));
    EXPECT_EQ(1700000000123, s.timestamp_ms);
    got[Key(s.labels)] = s.value;
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(1, got.count("tavrin_probe_success{instance=\"box-1\",job=\"tavrin\"}"));
}

TEST(ToSeries, KeepsAClashingLabelAsExportedAndExpandsHistograms) {
  prometheus::Registry registry;
  prometheus::BuildGauge().Name("g").Register(registry).Add({{"job", "inner"}}).Set(2);
  prometheus::BuildCounter().Name("c_total").Register(registry).Add({}).Increment(3);
  prometheus::BuildHistogram()
      .Name("h")
      .Register(registry)
      .Add({}, prometheus::Histogram::BucketBoundaries{0.5, 1})
      .Observe(0.75);
  std::map<std::string, double> got;
  for (const auto& s : ToSeries(registry.Collect(), {{"instance", "i"}, {"job", "j"}}, 1))
    got[Key(s.labels)] = s.value;
  std::map<std::string, double> expected = {
      {"g{exported_job=\"inner\",instance=\"i\",job=\"j\"}", 2},
      {"c_total{instance=\"i\",job=\"j\"}", 3},
      {"h_bucket{instance=\"i\",job=\"j\",le=\"0.5\"}", 0},
      {"h_bucket{instance=\"i\",job=\"j\",le=\"1\"}", 1},
      {"h_bucket{instance=\"i\",job=\"j\",le=\"+Inf\"}", 1},
      {"h_sum{instance=\"i\",job=\"j\"}", 0.75},
      {"h_count{instance=\"i\",job=\"j\"}", 1}};
  EXPECT_EQ(expected, got);
}

TEST(WriteRequest, RoundTripsAndGroupsSamplesOfOneSeries) {
  std::vector<SeriesSample> samples = {
      {{{"__name__", "a"}, {"job", "t"}}, 1.5, 1000},
      {{{"__name__", "b"}, {"job", "t"}}, -0.0, 1000},
      {{{"__name__", "a"}, {"job", "t"}}, 2.5, 2000},
      {{{"__name__", "c"}, {"job", "\xC3\xA9\"\\\n"}}, 1e300, -5},
  };
  std::string compressed = Compress(EncodeWriteRequest(samples));
  std::string bytes;
  ASSERT_TRUE(Uncompress(compressed, &bytes));
  std::vector<SeriesSample> back;
  ASSERT_TRUE(DecodeWriteRequest(bytes, &back));
  // The two samples of series a come out together, oldest first.
  std::vector<SeriesSample> expected = {samples[0], samples[2], samples[1], samples[3]};
  EXPECT_EQ(expected, back);
  // Requests laid end to end decode as one request with all their series.
  std::vector<SeriesSample> joined;
  ASSERT_TRUE(DecodeWriteRequest(bytes + bytes, &joined));
  EXPECT_EQ(8u, joined.size());
  EXPECT_FALSE(Uncompress("not snappy", &bytes));
}

BacklogEntry Entry(size_t samples) {
  BacklogEntry e;
  e.samples = samples;
  e.request = std::string(100, 'x');
  return e;
}

TEST(Backlog, DropsTheOldestWhenFullAndCountsTheirSamples) {
  Backlog backlog(3, 10, 1 << 20);
  for (size_t i = 1; i <= 3; i++) EXPECT_EQ(0u, backlog.Add(Entry(i)));
  EXPECT_EQ(1u, backlog.Add(Entry(4)));  // the first probe, 1 sample
  EXPECT_EQ(2u, backlog.Add(Entry(5)));
  EXPECT_EQ(3u, backlog.size());
  EXPECT_EQ(300u, backlog.bytes());
}

TEST(Backlog, SendsAFreshProbeFirstThenTheRestOldestFirstInBoundedBatches) {
  Backlog backlog(100, 3, 250);  // at most 3 probes, 250 bytes (2 entries) a batch
  Batch batch;
  EXPECT_FALSE(backlog.Next(&batch));
  // The receiver is away: probes 1..5 wait. Each new probe is offered alone
  // first; the retry after it takes the oldest.
  for (int i = 1; i <= 5; i++) backlog.Add(Entry(10));
  EXPECT_TRUE(backlog.fresh());
  ASSERT_TRUE(backlog.Next(&batch));
  EXPECT_EQ(std::vector<uint64_t>({5}), batch.seqs);  // the newest, not yet offered
  EXPECT_FALSE(backlog.fresh());
  ASSERT_TRUE(backlog.Next(&batch));               // it failed: now the oldest
  EXPECT_EQ(std::vector<uint64_t>({1, 2}), batch.seqs);
  EXPECT_EQ(20u, batch.samples);
  EXPECT_EQ(20u, backlog.Remove(batch));  // delivered
  backlog.Add(Entry(10));                 // a fresh probe meanwhile
  EXPECT_TRUE(backlog.fresh());           // sent even while the catch-up waits its pace
  ASSERT_TRUE(backlog.Next(&batch));
  EXPECT_EQ(std::vector<uint64_t>({6}), batch.seqs);
  EXPECT_EQ(10u, backlog.Remove(batch));
  std::vector<uint64_t> order;
  while (backlog.Next(&batch)) {
    order.insert(order.end(), batch.seqs.begin(), batch.seqs.end());
    backlog.Remove(batch);
  }
  EXPECT_EQ(std::vector<uint64_t>({3, 4, 5}), order);
  // Removing what was dropped meanwhile counts nothing twice.
  EXPECT_EQ(0u, backlog.Remove(batch));
}

TEST(PushSender, ClassifiesAnswersAndShowsTheirFirstLine) {
  const struct { long status; PostResult::Outcome outcome; } kCases[] = {
      {200, PostResult::kSuccess}, {204, PostResult::kSuccess}, {0, PostResult::kRetry},
      {500, PostResult::kRetry},   {503, PostResult::kRetry},   {429, PostResult::kRetry},
      {400, PostResult::kRefused}, {401, PostResult::kRefused}, {404, PostResult::kRefused},
      {413, PostResult::kRefused}, {302, PostResult::kRefused}};
  for (const auto& c : kCases) EXPECT_EQ(c.outcome, ClassifyStatus(c.status)) << c.status;
  EXPECT_EQ("out of order sample", FirstLine("out of order sample\r\nmore\n"));
  EXPECT_EQ("a?b", FirstLine(std::string("a\x01" "b")));
  EXPECT_EQ(203u, FirstLine(std::string(5000, 'x')).size());
  // A receiver that quotes the credentials it refused does not get them
  // into the log.
  for (const char* pair : {"basic:wrong", "u:p", "ab:c", "abc:de"}) {
    std::string token = Base64(pair);
    EXPECT_EQ("no user for \"Basic [credentials]\" here, nor [credentials]",
              FirstLine("no user for \"Basic " + token + "\" here, nor " + token, token));
  }
  EXPECT_EQ("YmFzaWM6d3Jvbmc=", Base64("basic:wrong"));
  EXPECT_EQ("Zm9vYmFy", Base64("foobar"));
  EXPECT_EQ("Zm9vYg==", Base64("foob"));
  EXPECT_EQ("", Base64(""));
}

}  // namespace
}  // namespace tavrin
