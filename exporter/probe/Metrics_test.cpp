/*
 * Unit tests for turning statistics documents into series, for ValidUtf8 and for the probe
 * exposition. Most tests read a document into a fresh registry through DocumentSeries, serialise
 * it with Exposition, and turn the text back into a map from name-with-labels to value with
 * Series. The comparisons therefore ignore HELP and TYPE lines and the order of samples. Refused
 * inputs are checked only by how their reason starts, and each reason must stay printable ASCII.
 */
#include "probe/Metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tavrin {
namespace {

// The series of an exposition text: "name{labels}" -> value.
std::map<std::string, std::string> Series(const std::string& text) {
  // Splits each sample line at its last blank, because label values may hold blanks themselves, as
  // the "café €" case below does.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

// Expects the document to be complete. On failure it reports why and still returns the series of
// the empty registry, so the comparison that follows fails too.
std::map<std::string, std::string> DocumentSeries(const std::string& document) {
  prometheus::Registry registry;
  std::string why;
  EXPECT_TRUE(ReadStatistics(document, &registry, &why)) << why;
  return Series(Exposition(registry.Collect()));
}

// A complete document in which every member is mapped. Avg1 is written with 17 significant digits
// and expected back as 0.15, which pins the serialiser's number formatting; hubstation's Loss 25
// checks the percentage division.
const char kComplete[] =
    R"({"network":{"gateway":{"Avg":0.5,"Loss":0,"Max":0.75,"Min":0.25},"hubstation":{"Avg":1.5,"Loss":25,"Max":2,"Min":1},)"
    R"("internet":{"Avg":20.5,"Loss":0,"Max":24.75,"Min":18.25}},"services":{"updatelevel":"2","version":"1.1"},)"
    R"("system":{"cpu":{"Avg1":0.14999999999999999,"Avg15":0.75,"Avg5":0.5,"Cores":4,"Tasks_Running":1,"Tasks_Sleeping":119,)"
    R"("Tasks_Total":120,"Tasks_Zombie":2,"Uptime":600},"disk":{"Free":25,"Used":3},"serviceTMS":true}})";

TEST(ReadStatistics, MapsEveryMemberOfACompleteDocument) {
  // Worked values: Loss 25 gives 0.25, internet Min 18.25 ms gives 0.01825 s, Free 25 GiB gives 25
  // × 1073741824 = 26843545600 bytes, and each present peer, cpu and disk has a failed series of
  // 0.
  std::map<std::string, std::string> expected = {
      {"tavrin_ping_loss_ratio{peer=\"gateway\"}", "0"},
      {"tavrin_ping_loss_ratio{peer=\"hubstation\"}", "0.25"},
      {"tavrin_ping_loss_ratio{peer=\"internet\"}", "0"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"min\"}", "0.00025"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"avg\"}", "0.0005"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"max\"}", "0.00075"},
      {"tavrin_ping_rtt_seconds{peer=\"hubstation\",stat=\"min\"}", "0.001"},
      {"tavrin_ping_rtt_seconds{peer=\"hubstation\",stat=\"avg\"}", "0.0015"},
      {"tavrin_ping_rtt_seconds{peer=\"hubstation\",stat=\"max\"}", "0.002"},
      {"tavrin_ping_rtt_seconds{peer=\"internet\",stat=\"min\"}", "0.01825"},
      {"tavrin_ping_rtt_seconds{peer=\"internet\",stat=\"avg\"}", "0.0205"},
      {"tavrin_ping_rtt_seconds{peer=\"internet\",stat=\"max\"}", "0.02475"},
      {"tavrin_load1", "0.15"},
      {"tavrin_load5", "0.5"},
      {"tavrin_load15", "0.75"},
      {"tavrin_cpu_cores", "4"},
      {"tavrin_tasks{state=\"running\"}", "1"},
      {"tavrin_tasks{state=\"sleeping\"}", "119"},
      {"tavrin_tasks{state=\"zombie\"}", "2"},
      {"tavrin_tasks{state=\"all\"}", "120"},
      {"tavrin_uptime_seconds", "600"},
      {"tavrin_disk_used_bytes", "3221225472"},
      {"tavrin_disk_free_bytes", "26843545600"},
      {"tavrin_music_service_up", "1"},
      {"tavrin_build_info{updatelevel=\"2\",version=\"1.1\"}", "1"},
      {"tavrin_measurement_failed{member=\"gateway\"}", "0"},
      {"tavrin_measurement_failed{member=\"hubstation\"}", "0"},
      {"tavrin_measurement_failed{member=\"internet\"}", "0"},
      {"tavrin_measurement_failed{member=\"cpu\"}", "0"},
      {"tavrin_measurement_failed{member=\"disk\"}", "0"},
  };
  EXPECT_EQ(expected, DocumentSeries(kComplete));
}

TEST(ReadStatistics, FailureValuesAndMissingMembersGiveNoSeries) {
  // The Hubstation and the internet host failed, cpu and disk failed, the
  // music service is down and the versions are empty.
  auto failed = DocumentSeries(
      R"({"network":{"gateway":{"Avg":0.5,"Loss":0,"Max":0.75,"Min":0.25},"hubstation":-1,"internet":-1},)"
      R"("services":{"updatelevel":"","version":""},"system":{"cpu":-1,"disk":-1,"serviceTMS":false}})");
  // Peers and categories given as -1 keep only their measurement_failed series, at 1. cpu -1
  // removes every load, core, task and uptime series, and empty version strings still give
  // build_info with empty labels.
  std::map<std::string, std::string> expected = {
      {"tavrin_ping_loss_ratio{peer=\"gateway\"}", "0"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"min\"}", "0.00025"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"avg\"}", "0.0005"},
      {"tavrin_ping_rtt_seconds{peer=\"gateway\",stat=\"max\"}", "0.00075"},
      {"tavrin_music_service_up", "0"},
      {"tavrin_build_info{updatelevel=\"\",version=\"\"}", "1"},
      {"tavrin_measurement_failed{member=\"gateway\"}", "0"},
      {"tavrin_measurement_failed{member=\"hubstation\"}", "1"},
      {"tavrin_measurement_failed{member=\"internet\"}", "1"},
      {"tavrin_measurement_failed{member=\"cpu\"}", "1"},
      {"tavrin_measurement_failed{member=\"disk\"}", "1"},
  };
  EXPECT_EQ(expected, failed);

  // top gave no figures: the load and task members are missing; a peer that
  // lost every ping has a loss of 1 and no round-trip times (its 0 are none).
  auto partial = DocumentSeries(
      R"({"network":{"gateway":{"Avg":0,"Loss":100,"Max":0,"Min":0}},"services":{},)"
      R"("system":{"cpu":{"Cores":2,"Uptime":42},"disk":{"Free":25,"Used":-1},"serviceTMS":true}})");
  // Loss 100 gives a ratio of 1 and no round-trip times. Used -1 drops only the used series, while
  // disk, an object, still reads 0 as failed. services {} gives empty labels, and absent peers
  // give no failed series.
  std::map<std::string, std::string> expected_partial = {
      {"tavrin_ping_loss_ratio{peer=\"gateway\"}", "1"},
      {"tavrin_cpu_cores", "2"},
      {"tavrin_uptime_seconds", "42"},
      {"tavrin_disk_free_bytes", "26843545600"},
      {"tavrin_music_service_up", "1"},
      {"tavrin_build_info{updatelevel=\"\",version=\"\"}", "1"},
      {"tavrin_measurement_failed{member=\"gateway\"}", "0"},
      {"tavrin_measurement_failed{member=\"cpu\"}", "0"},
      {"tavrin_measurement_failed{member=\"disk\"}", "0"},
  };
  EXPECT_EQ(expected_partial, partial);
}

// Each case puts one version string into a minimal document whose network and system are empty
// objects, so build_info carries the case. label is the expected exposition form: backslash, quote
// and newline escaped, and bad bytes as U+FFFD.
TEST(ReadStatistics, OddStringsBecomeValidLabelValues) {
  struct Case {
    const char* version_json;   // as it stands in the document
    const char* label;          // as it must stand in the exposition
  } cases[] = {
      {R"("say \"hi\"")", R"(say \"hi\")"},
      {R"("C:\\tavrin\\")", R"(C:\\tavrin\\)"},
      {R"("1.1\n2")", R"(1.1\n2)"},
      {"\"ab\xff\xfe" "c\"", "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
      {R"("nul\u0000end")", "nul\xEF\xBF\xBD" "end"},
      {"\"caf\xc3\xa9 \xe2\x82\xac\"", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\"\xc0\xaf overlong\"", "\xEF\xBF\xBD\xEF\xBF\xBD overlong"},
  };
  for (const Case& c : cases) {
    std::string document = std::string(R"({"network":{},"services":{"updatelevel":"2","version":)") +
                           c.version_json + R"(},"system":{}})";
    auto series = DocumentSeries(document);
    std::string key = std::string("tavrin_build_info{updatelevel=\"2\",version=\"") + c.label + "\"}";
    EXPECT_EQ(1u, series.count(key)) << c.version_json << " gave " << Exposition({});
    std::string text;
    prometheus::Registry registry;
    ReadStatistics(document, &registry, nullptr);
    text = Exposition(registry.Collect());
    // The exposition must hold no carriage return and come back unchanged from ValidUtf8, which
    // holds only for valid UTF-8 without NUL.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(ValidUtf8(text), text) << "the exposition is valid UTF-8";
  }
}

// Each text must be refused with a reason that starts as given. 1e999 takes picojson's exception
// path and is still reported as not JSON. The last two cases hold raw bytes that the parser's
// message would quote, and ReadDocument cuts that part off.
TEST(ReadStatistics, SkipsWhatIsNoCompleteDocument) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"Hello World", "not JSON"},
      {"", "not JSON"},
      {"{\"network\":{}", "not JSON"},
      {"{} trailing", "not JSON"},
      {"{\"a\":1e999}", "not JSON"},
      {std::string(200, '[') + std::string(200, ']'), "nested deeper than 16 levels"},
      {"[1,2]", "JSON but not an object"},
      {"\"statscache\"", "JSON but not an object"},
      {R"({"network":{"gateway":-1}})", "partial document, no object for services, system"},
      {R"({"network":{},"services":{},"system":-1})", "partial document, no object for system"},
      {R"({"Network":{},"services":{},"system":{}})", "partial document, no object for network"},
      // The parser's own message quotes the text near the error, bytes as
      // they came (found by fuzz/exporter_probe_session_fuzz.cpp).
      {"{\"gateway\":\xcd\x01}", "not JSON"},
      {"{\"Avg\":0.06\xfc\"}", "not JSON"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadStatistics(c.text, nullptr, &why)) << c.text;
    EXPECT_EQ(0u, why.find(c.reason)) << c.text << " gave " << why;
    // The reason goes into the debug text of /probe: printable ASCII only.
    for (unsigned char ch : why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.text << " gave " << why;
  }
  std::string why;
  // Blanks after the value are allowed: the complete document with a trailing newline is read.
  EXPECT_TRUE(ReadStatistics(std::string(kComplete) + "\n", nullptr, &why)) << why;
}

TEST(ProbeExposition, PutsSuccessAndDurationFirst) {
  std::string failed = ProbeExposition(false, 1.5, nullptr);
  // Without a document only the two probe series appear, in this exact text and order.
  EXPECT_EQ(
      "# HELP tavrin_probe_success 1 when a complete statistics document arrived in time.\n"
      "# TYPE tavrin_probe_success gauge\n"
      "tavrin_probe_success 0\n"
      "# HELP tavrin_probe_duration_seconds Time from connect to the document, or to giving up.\n"
      "# TYPE tavrin_probe_duration_seconds gauge\n"
      "tavrin_probe_duration_seconds 1.5\n",
      failed);
  // With a document the probe series still come first, and document series such as the core count
  // follow them.
  std::string document = kComplete;
  std::string ok = ProbeExposition(true, 0.25, &document);
  EXPECT_EQ(0u, ok.find("# HELP tavrin_probe_success")) << ok;
  auto series = Series(ok);
  EXPECT_EQ("1", series["tavrin_probe_success"]);
  EXPECT_EQ("0.25", series["tavrin_probe_duration_seconds"]);
  EXPECT_EQ("4", series["tavrin_cpu_cores"]);
}

// Valid two- and four-byte sequences pass unchanged. A lone lead byte, a cut-off sequence, a
// surrogate and a code point above U+10FFFF are replaced byte by byte, hence three and four
// U+FFFD, and NUL becomes one.
TEST(ValidUtf8, ReplacesEveryInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xf0\x9f\x8e\xb5", "\xc3\xa9\xf0\x9f\x8e\xb5"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xc3", "\xEF\xBF\xBD"},                                // cut short
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, ValidUtf8(c.in)) << c.in;
}

}  // namespace
}  // namespace tavrin
