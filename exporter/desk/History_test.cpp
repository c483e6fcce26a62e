// One appliance's page: its series read back into the statistics document
// the cards show (the exporter's own mapping run backwards), the graphs on
// their grid, and alert times from ALERTS.

#include <gtest/gtest.h>
#include <picojson.h>

#include <cmath>
#include <string>
#include <vector>

#include "probe/Document.h"
#include "desk/History.h"
#include "probe/Metrics.h"

namespace tavrin {
namespace {

// The series a pushing exporter sends for document, as the store gives them
// back (name and labels, one value).
std::vector<StoreSeries> SeriesOf(const std::string& document) {
  std::vector<StoreSeries> out;
  for (const auto& family : ProbeFamilies(true, 0.2, &document)) {
    for (const auto& metric : family.metric) {
      StoreSeries s;
      s.labels = {{"__name__", family.name}, {"instance", "a"}, {"job", "tavrin"}};
      for (const auto& l : metric.label) s.labels.push_back({l.name, l.value});
      s.points = {{1797146640, metric.gauge.value}};
      out.push_back(s);
    }
  }
  return out;
}

picojson::value Parse(const std::string& text) {
  picojson::value v;
  std::string why;
  EXPECT_TRUE(ReadDocument(text, &v, &why)) << why << ": " << text;
  return v;
}

TEST(LatestValues, ReadsTheSeriesBackIntoTheDocumentTheyCameFrom) {
  const struct {
    const char* what;
    const char* document;  // as the appliance sent it
    const char* shown;     // what the cards get back (null: the same)
  } kCases[] = {
      {"healthy",
       R"({"network":{"gateway":{"Avg":0.067,"Loss":0,"Max":0.075,"Min":0.061},"hubstation":{"Avg":1.5,"Loss":25,"Max":2,"Min":1},"internet":{"Avg":20.5,"Loss":0,"Max":24.75,"Min":18.25}},)"
       R"("services":{"updatelevel":"2","version":"1.1.1.14"},"system":{"cpu":{"Avg1":0.41,"Avg15":0.25,"Avg5":0.5,"Cores":2,"Tasks_Running":1,"Tasks_Sleeping":16,"Tasks_Total":17,"Tasks_Zombie":0,"Uptime":5202},)"
       R"("disk":{"Free":25,"Used":3},"serviceTMS":true}})",
       nullptr},
      {"nothing measured",
       R"({"network":{"gateway":-1,"hubstation":-1,"internet":-1},"services":{"updatelevel":"","version":""},"system":{"cpu":-1,"disk":-1,"serviceTMS":false}})",
       nullptr},
      {"every ping lost: the times measure nothing",
       R"({"network":{"gateway":{"Avg":0,"Loss":100,"Max":0,"Min":0}},"services":{"updatelevel":"2","version":"<img src=x onerror=alert(1)>"},"system":{"serviceTMS":true}})",
       R"({"network":{"gateway":{"Loss":100}},"services":{"updatelevel":"2","version":"<img src=x onerror=alert(1)>"},"system":{"serviceTMS":true}})"},
  };
  for (const auto& c : kCases) {
    LatestValues latest;
    for (const StoreSeries& s : SeriesOf(c.document)) latest.Take(s);
    picojson::value got = Parse(latest.DocumentJson());
    picojson::value want = Parse(c.shown ? c.shown : c.document);
    EXPECT_EQ(want.serialize(), got.serialize()) << c.what;
  }
}

TEST(LatestValues, LeavesOutWhatTheStoreDoesNotHave) {
  // An appliance whose probe failed pushes its success and duration only.
  LatestValues latest;
  StoreSeries s;
  s.labels = {{"__name__", "tavrin_probe_success"}, {"instance", "a"}};
  s.points = {{1797146640, 0}};
  latest.Take(s);
  EXPECT_EQ(R"({"network":{},"services":{},"system":{}})", latest.DocumentJson());
}

TEST(AlertIntervals, MakesOneIntervalOfEachRunOfPoints) {
  TimeGrid grid = GridFor(600, 60, 540.5);  // 0, 60, ... 600
  ASSERT_EQ(11u, grid.size());
  auto runs = [&](std::vector<double> times, bool firing_now) {
    StoreSeries s;
    s.labels = {{"alertname", "TavrinMusicServiceDown"}};
    for (double t : times) s.points.push_back({t, t == 420 ? NAN : 1.0});
    std::vector<AlertInterval> out;
    AlertIntervals(s, grid, firing_now, 540.5, &out);
    std::string text;
    for (const auto& i : out)
      text += "[" + std::to_string(static_cast<int>(i.fired)) + "," +
              (std::isnan(i.resolved) ? "firing" : std::to_string(static_cast<int>(i.resolved))) + "]";
    return text;
  };
  EXPECT_EQ("[0,180]", runs({0, 60, 120}, false));
  EXPECT_EQ("[300,420][540,firing]", runs({300, 360, 540, 600}, true));
  // Resolved, although the store's look-back still shows it at the end:
  // by now at the latest, not at the end of the unfinished step.
  EXPECT_EQ("[300,420][540,540]", runs({300, 360, 540, 600}, false));
  EXPECT_EQ("[480,540]", runs({480}, false));
  // The store's newest samples may be past the grid's last point.
  EXPECT_EQ("[300,firing]", runs({300, 360}, true));
  EXPECT_EQ("[300,420]", runs({300, 360}, false));
  // A NaN and points off the grid are no points.
  EXPECT_EQ("[300,420][480,540]", runs({300, 360, 420, 480, 30, 1200}, false));
  EXPECT_EQ("", runs({}, true));
}

TEST(ApplianceHistory, DrawsEveryGraphInTheDashboardsUnitsOnOneGrid) {
  ApplianceHistory h("shop-köln-3", *FindHistoryRange("24h"), 1797146640.5);
  // The unfinished step is the last point.
  EXPECT_EQ(1797146700, h.grid().end);
  EXPECT_EQ(1797146700 - 86400, h.grid().start);
  EXPECT_EQ(289u, h.grid().size());
  EXPECT_EQ(60, h.alert_grid().step);
  // max by (peer) (max_over_time(tavrin_ping_loss_ratio{...}[300s])), trimmed.
  std::string why;
  ASSERT_TRUE(ReadStoreAnswer(
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"peer":"hubstation"},)"
      R"("values":[[1797145800,"0.25"],[1797146100,"0"],[1797146400,"0.5"]]},{"metric":{"peer":"elsewhere"},)"
      R"("values":[[1797146400,"1"]]}]}})",
      [&](StoreSeries& s) {
        h.TakeChart(kChartLoss, s);
        return true;
      },
      &why))
      << why;
  StoreSeries disk;
  disk.points = {{1797146400, 26843545600.0}};
  h.TakeChart(kChartDiskFree, disk);
  StoreSeries alert;
  alert.labels = {{"alertname", "TavrinHubstationLossy"}};
  for (double t = 1797145800; t <= 1797146400; t += 60) alert.points.push_back({t, 1});
  h.TakeChart(kChartAlerts, alert);
  StoreSeries firing;
  firing.labels = {{"__name__", "ALERTS"}, {"alertname", "TavrinHubstationLossy"}};
  firing.points = {{1797146640, 1}};
  h.TakeNow(kNowAlerts, firing);
  StoreSeries heard;
  heard.points = {{1797146640, 1797146580}};
  h.TakeNow(kNowLastHeard, heard);

  picojson::value page = Parse(h.Json(",\"store\":{\"state\":\"ok\"}"));
  const picojson::object& o = page.get<picojson::object>();
  EXPECT_EQ("24h", o.at("range").get<std::string>());
  EXPECT_TRUE(o.at("known").get<bool>());
  const picojson::object& loss = o.at("charts").get("loss").get<picojson::object>();
  EXPECT_EQ("[\"gateway\",\"hubstation\",\"internet\"]", loss.at("labels").serialize());
  const picojson::array& hub = loss.at("values").get<picojson::array>()[1].get<picojson::array>();
  ASSERT_EQ(289u, hub.size());
  EXPECT_EQ(25, hub[285].get<double>());  // per cent, as the dashboard shows it
  EXPECT_EQ(0, hub[286].get<double>());
  EXPECT_EQ(50, hub[287].get<double>());
  EXPECT_TRUE(hub[288].is<picojson::null>());
  EXPECT_TRUE(hub[0].is<picojson::null>());
  const picojson::array& free = o.at("charts").get("disk_free").get("values").get<picojson::array>();
  EXPECT_EQ(25, free[0].get<picojson::array>()[287].get<double>());  // GiB
  const picojson::array& alerts = o.at("alerts").get<picojson::array>();
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ("TavrinHubstationLossy", alerts[0].get("name").get<std::string>());
  EXPECT_EQ(1797145800, alerts[0].get("fired").get<double>());
  EXPECT_TRUE(alerts[0].get("resolved").is<picojson::null>());
  const picojson::object& row = o.at("row").get<picojson::object>();
  EXPECT_EQ(1797146580, row.at("last_heard").get<double>());
  // Neither success nor any value in the look-back: unreachable, with its alert.
  EXPECT_EQ("unreachable", row.at("state").get<std::string>());
  EXPECT_EQ("[\"unreachable\",\"alerts_firing\"]", row.at("conditions").serialize());
  EXPECT_EQ("ok", o.at("store").get("state").get<std::string>());
}

TEST(ApplianceHistory, AnAppliancesTheStoreNeverHeardOfIsUnknown) {
  ApplianceHistory h("nobody", DefaultHistoryRange(), 1797146640);
  picojson::value page = Parse(h.Json(""));
  EXPECT_FALSE(page.get("known").get<bool>());
  EXPECT_EQ("healthy", page.get("row").get("state").get<std::string>());
  EXPECT_EQ(241u, page.get("charts").get("success").get("values").get<picojson::array>()[0]
                      .get<picojson::array>()
                      .size());
}

}  // namespace
}  // namespace tavrin
