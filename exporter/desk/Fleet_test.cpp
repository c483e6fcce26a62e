// The fleet table: VictoriaMetrics' answers to the fleet queries (captured
// here, trimmed) shaped into rows, their conditions and order, pages cut
// from it, its bounds, and a refresh through a fake store.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desk/Fleet.h"
#include "desk/StoreReads.h"

namespace tavrin {
namespace {

// Four appliances: shop-berlin-2 with its music service down and the alert
// firing, shop-hamburg-1 whose probe failed, shop-köln-3 losing a quarter of
// its pings to the Hubstation, shop-silent which stopped pushing 20 minutes
// ago (gone from every column but the day-long last-heard).
const std::map<FleetColumn, std::string> kAnswers = {
    {kColSuccess,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"1"]},{"metric":{"instance":"shop-hamburg-1"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-köln-3"},"value":[1797146640,"1"]}]}})"},
    {kColLastHeard,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"1797146580"]},{"metric":{"instance":"shop-hamburg-1"},"value":[1797146640,"1797146580"]},{"metric":{"instance":"shop-köln-3"},"value":[1797146640,"1797146580"]},{"metric":{"instance":"shop-silent"},"value":[1797146640,"1797145440"]}]}})"},
    {kColDuration,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"0.2131"]},{"metric":{"instance":"shop-hamburg-1"},"value":[1797146640,"15.001"]}]}})"},
    {kColLoss,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2","peer":"gateway"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-berlin-2","peer":"hubstation"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-berlin-2","peer":"internet"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-köln-3","peer":"gateway"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-köln-3","peer":"hubstation"},"value":[1797146640,"0.25"]},{"metric":{"instance":"shop-köln-3","peer":"internet"},"value":[1797146640,"0"]}]}})"},
    {kColLoad1,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"0.41"]}]}})"},
    {kColDiskFree,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"26843545600"]},{"metric":{"instance":"shop-köln-3"},"value":[1797146640,"1073741824"]}]}})"},
    {kColDiskUsed,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"3221225472"]},{"metric":{"instance":"shop-köln-3"},"value":[1797146640,"27917287424"]}]}})"},
    {kColMusic,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2"},"value":[1797146640,"0"]},{"metric":{"instance":"shop-köln-3"},"value":[1797146640,"1"]}]}})"},
    {kColBuild,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"shop-berlin-2","updatelevel":"2","version":"1.1.1.14"},"value":[1797146640,"1"]},{"metric":{"instance":"shop-köln-3","updatelevel":"","version":"<img src=x onerror=alert(1)>"},"value":[1797146640,"1"]}]}})"},
    {kColAlerts,
     R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"alertname":"TavrinApplianceUnreachable","instance":"shop-hamburg-1"},"value":[1797146640,"1"]},{"metric":{"alertname":"TavrinMusicServiceDown","instance":"shop-berlin-2"},"value":[1797146640,"1"]},{"metric":{"alertname":"TavrinDiskNearlyFull","instance":"not-an-appliance"},"value":[1797146640,"1"]}]}})"},
};

// A store that answers each read from a table, when the test says.
class FakeStore : public StoreReader {
 public:
  // Builds the reply for a read when AnswerAll reaches it; tests swap it between rounds.
  std::function<StoreReply(const StoreRequest&)> answer;
  // Reads sent but not yet answered, in the order sent; tests split or refill it to choose which
  // reads get answered.
  std::vector<std::pair<uint64_t, StoreRequest>> pending;
  // Ids given to Cancel, in order.
  std::vector<uint64_t> cancelled;
  // Every Read call, fallbacks included.
  size_t reads = 0;

  // Never calls done itself: a read stays open until AnswerAll, so the test decides when and in
  // which order answers come. Ids start at 1.
  uint64_t Read(const StoreRequest& request, std::function<void(const StoreReply&)> done) override {
    reads++;
    uint64_t id = ++next_;
    pending.push_back({id, request});
    done_[id] = std::move(done);
    return id;
  }
  // Drops the callback, so AnswerAll skips this read even if its id is put back in pending.
  void Cancel(uint64_t id) override {
    cancelled.push_back(id);
    done_.erase(id);
  }
  // Answers every read sent so far, in the order sent, as a loop would.
  void AnswerAll() {
    // Taking the list first means reads sent from inside a callback, such as a fallback, land in
    // the fresh pending and wait for the next AnswerAll; clear() gives the moved-from vector a
    // known empty state.
    auto now = std::move(pending);
    pending.clear();
    for (auto& p : now) {
      auto it = done_.find(p.first);
      if (it == done_.end()) continue;
      // The entry is erased before done runs, so a Cancel or Read made from inside done meets a
      // map without it.
      auto done = std::move(it->second);
      done_.erase(it);
      done(answer(p.second));
    }
  }

 private:
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void(const StoreReply&)>> done_;
};

// A reply from a store that answered with status 200 and body.
StoreReply Ok(const std::string& body) {
  StoreReply r;
  r.answered = true;
  r.status = 200;
  r.body = body;
  return r;
}

// The column whose expression a read asks for.
FleetColumn ColumnOf(const StoreRequest& request) {
  // Compares against each column's instant query at the tests' fixed time; kFleetColumns means
  // none matched, as for a fallback read, and kAnswers.at of that would throw, so a fallback must
  // be answered before ColumnOf is called.
  for (int c = 0; c < kFleetColumns; c++)
    if (request.params == InstantQuery(FleetExpression(static_cast<FleetColumn>(c)), 1797146640).params)
      return static_cast<FleetColumn>(c);
  return kFleetColumns;
}

// Feeds every series of each captured answer to Take under its column and then calls Finish, as a
// refresh does; a parse failure fails the test with ReadStoreAnswer's reason.
FleetTable Captured() {
  FleetTable table;
  for (const auto& a : kAnswers) {
    std::string why;
    EXPECT_TRUE(ReadStoreAnswer(a.second,
                                [&](StoreSeries& s) {
                                  table.Take(a.first, s);
                                  return true;
                                },
                                &why))
        << why;
  }
  table.Finish();
  return table;
}

// On a miss it records a failure and returns a shared empty row, so the test goes on with a valid
// reference.
const FleetRow& Row(const FleetTable& t, const std::string& name) {
  for (const FleetRow& r : t.rows())
    if (r.instance == name) return r;
  static FleetRow none;
  ADD_FAILURE() << "no row " << name;
  return none;
}

TEST(FleetTable, ShapesTheStoresAnswersIntoOneRowPerAppliance) {
  FleetTable t = Captured();
  // An instance only an alert names is no appliance.
  ASSERT_EQ(4u, t.size());
  // shop-berlin-2's values come one from each column's answer; its disk is 25 GiB free and 3 GiB
  // used, hence 25/28.
  const FleetRow& berlin = Row(t, "shop-berlin-2");
  EXPECT_EQ(1, berlin.success);
  EXPECT_EQ(1797146580, berlin.last_heard);
  EXPECT_DOUBLE_EQ(0.2131, berlin.probe_seconds);
  EXPECT_EQ(0.41, berlin.load1);
  EXPECT_EQ(0, berlin.music);
  EXPECT_EQ("1.1.1.14 (2)", berlin.version);
  EXPECT_EQ(std::vector<std::string>{"TavrinMusicServiceDown"}, berlin.alerts);
  EXPECT_NEAR(25.0 / 28, berlin.DiskFreeRatio(), 1e-9);
  const FleetRow& koeln = Row(t, "shop-köln-3");
  EXPECT_EQ(0.25, koeln.loss[1]);
  // The row keeps the version as the store gave it; escaping is left to RowJson.
  EXPECT_EQ("<img src=x onerror=alert(1)>", koeln.version);
  const FleetRow& silent = Row(t, "shop-silent");
  // shop-silent is missing from the success answer, so its success stays NaN; its last-heard time
  // alone keeps it in the table.
  EXPECT_TRUE(std::isnan(silent.success));
  EXPECT_EQ(1797145440, silent.last_heard);
}

TEST(FleetTable, JudgesConditionsAndPutsTheWorstFirst) {
  FleetTable t = Captured();
  std::vector<std::pair<std::string, unsigned>> got;
  for (const FleetRow& r : t.rows()) got.push_back({r.instance, r.conditions});
  // hamburg and silent share worst bit kUnreachable and hamburg has two conditions; berlin's worst
  // is kMusicDown; köln's is kLosingPackets, and 1 GiB free of 27 GiB (about 0.037) adds
  // kDiskNearlyFull. hamburg's music is unknown, so it is not down.
  std::vector<std::pair<std::string, unsigned>> want = {
      // Unreachable with an alert beats unreachable alone.
      {"shop-hamburg-1", kUnreachable | kAlertsFiring},
      {"shop-silent", kUnreachable},
      {"shop-berlin-2", kMusicDown | kAlertsFiring},
      {"shop-köln-3", kLosingPackets | kDiskNearlyFull},
  };
  EXPECT_EQ(want, got);
  // The condition counts add up to 7 for 4 appliances, as each appliance counts under each of its
  // conditions.
  EXPECT_EQ(
      "{\"total\":4,\"healthy\":0,\"unreachable\":2,\"music_down\":1,\"losing_packets\":1,"
      "\"disk_nearly_full\":1,\"alerts_firing\":2}",
      t.CountsJson());
}

TEST(FleetRow, ConditionsFollowTheAlertRulesThresholds) {
  const struct {
    const char* what;
    std::function<void(FleetRow*)> set;
    unsigned conditions;
  } kCases[] = {
      {"healthy", [](FleetRow*) {}, 0},
      {"probe failed", [](FleetRow* r) { r->success = 0; }, kUnreachable},
      {"silent", [](FleetRow* r) { r->success = NAN; }, kUnreachable},
      {"music down", [](FleetRow* r) { r->music = 0; }, kMusicDown},
      {"music unknown", [](FleetRow* r) { r->music = NAN; }, 0},
      {"a lost ping", [](FleetRow* r) { r->loss[2] = 0.25; }, kLosingPackets},
      {"10 % free is not nearly full", [](FleetRow* r) { r->disk_free = 1, r->disk_used = 9; }, 0},
      {"under 10 % free", [](FleetRow* r) { r->disk_free = 0.99, r->disk_used = 9; }, kDiskNearlyFull},
      {"no disk figures", [](FleetRow* r) { r->disk_free = NAN; }, 0},
      {"an alert", [](FleetRow* r) { r->alert_count = 1; }, kAlertsFiring},
  };
  // Each case starts from the healthy row below and changes one value; 1 free of 10 is exactly the
  // threshold and not under it, 0.99 of 9.99 is about 0.099.
  for (const auto& c : kCases) {
    FleetRow r;
    r.success = 1, r.music = 1, r.disk_free = 25, r.disk_used = 3;
    r.loss[0] = r.loss[1] = r.loss[2] = 0;
    c.set(&r);
    EXPECT_EQ(c.conditions, RowConditions(r)) << c.what;
  }
}

// A fleet of n made-up appliances; every seventh music service is down.
FleetTable Fleet(int n) {
  // Every i with i % 7 == 3 has music down: 3, 10, 17 up to 997, 143 of 1000. Each row has a
  // success, so Finish keeps it; loss and disk stay NaN and raise nothing.
  FleetTable t;
  for (int i = 0; i < n; i++) {
    StoreSeries s;
    s.labels = {{"instance", "appliance-" + std::to_string(i)}};
    s.points = {{1797146640, 1}};
    t.Take(kColSuccess, s);
    s.points = {{1797146640, i % 7 == 3 ? 0.0 : 1.0}};
    t.Take(kColMusic, s);
  }
  t.Finish();
  return t;
}

// Overlapping finds count too, since the search resumes one byte on.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(FleetTable, ServesPagesFilteredByNameAndCondition) {
  // The 143 music_down names sort by bytes, and "appliance-10" is the smallest because
  // "appliance-1" is not among them.
  FleetTable t = Fleet(1000);
  // 143 of 1000 are music_down and come first, by name.
  EXPECT_EQ("appliance-10", t.rows()[0].instance);
  // Indices 0 to 142 hold the 143 rows with music down; 143 is the first healthy one.
  EXPECT_EQ(kMusicDown, t.rows()[142].conditions);
  EXPECT_EQ(0u, t.rows()[143].conditions);

  // "APPLIANCE-99" matches appliance-99 and appliance-990 to appliance-999, 11 names, and 990 % 7
  // == 3 puts appliance-990 first; "healthy" matches 1000 - 143 = 857.
  const struct {
    FleetView view;
    const char* head;
    size_t rows;
    const char* first_row;
  } kCases[] = {
      {{"", "", 0}, "\"matched\":1000,\"page\":0,\"pages\":10,\"page_size\":100,\"first\":0", 100,
       "appliance-10\""},
      {{"", "", 9}, "\"matched\":1000,\"page\":9,\"pages\":10,\"page_size\":100,\"first\":900", 100,
       nullptr},
      // Past the end: the last page.
      {{"", "", 99}, "\"matched\":1000,\"page\":9,", 100, nullptr},
      // appliance-990 has its music service down: it comes first.
      {{"APPLIANCE-99", "", 0}, "\"matched\":11,\"page\":0,\"pages\":1,", 11, "appliance-990\""},
      {{"-999", "", 0}, "\"matched\":1,", 1, "appliance-999\""},
      {{"", "music_down", 1}, "\"matched\":143,\"page\":1,\"pages\":2,\"page_size\":100,\"first\":100",
       43, nullptr},
      {{"", "healthy", 0}, "\"matched\":857,", 100, "appliance-0\""},
      {{"nobody", "", 3}, "\"matched\":0,\"page\":0,\"pages\":1,", 0, nullptr},
  };
  for (const auto& c : kCases) {
    std::string page = t.PageJson(c.view);
    EXPECT_EQ(0u, page.find(c.head)) << c.view.search << "/" << c.view.state << ": " << page.substr(0, 120);
    // Each row begins with its instance member, so this counts rows.
    EXPECT_EQ(c.rows, Count(page, "{\"instance\":")) << c.view.search << "/" << c.view.state;
    if (c.first_row) {
      size_t rows = page.find("\"rows\":[");
      // 21 is the length of "rows":[ (8 bytes) plus {"instance":" (13 bytes); first_row ends with
      // a quote so appliance-10 is not found inside appliance-100.
      EXPECT_EQ(rows + 21, page.find(c.first_row)) << page.substr(rows, 80);
    }
  }
}

// The long name is refused in both columns but counted once, on last-heard; ok and the name that
// is not UTF-8 are the two rows kept.
TEST(FleetTable, KeepsWithinItsBoundsAndCountsWhatItLeavesOut) {
  FleetTable t;
  StoreSeries s;
  s.points = {{1797146640, 1}};
  s.labels = {{"instance", std::string(kMaxInstanceBytes + 1, 'x')}};
  t.Take(kColSuccess, s);
  t.Take(kColLastHeard, s);
  s.labels = {{"instance", "ok"}};
  t.Take(kColSuccess, s);
  t.Take(kColLastHeard, s);
  s.labels = {{"instance", "ok"}, {"version", std::string(5000, 'v')}, {"updatelevel", "2"}};
  t.Take(kColBuild, s);
  for (int i = 0; i < 20; i++) {
    s.labels = {{"instance", "ok"}, {"alertname", "Alert" + std::to_string(100 + i)}};
    t.Take(kColAlerts, s);
  }
  // Kept by its success alone; the byte that is not UTF-8 is replaced in the shown name, as the
  // lookup below expects.
  s.labels = {{"instance", std::string("bad\xff\x01")}};
  t.Take(kColSuccess, s);
  t.Finish();
  ASSERT_EQ(2u, t.size());
  EXPECT_EQ(1u, t.left_out());
  const FleetRow& ok = Row(t, "ok");
  // 5000 ASCII v's plus " (2)" are cut at kMaxShownText bytes, then the three ellipsis bytes
  // follow.
  EXPECT_EQ(kMaxShownText + 3, ok.version.size());  // cut, with "…"
  EXPECT_EQ(kMaxRowAlerts, ok.alerts.size());
  // All 20 alerts are counted while the kept list holds Alert100 to Alert107.
  EXPECT_EQ(20u, ok.alert_count);
  EXPECT_EQ("Alert100", ok.alerts[0]);
  // A name that is not UTF-8 is kept as valid text, and written as JSON
  // that holds no raw control byte and no markup.
  std::string json = RowJson(Row(t, "bad\xEF\xBF\xBD\x01"));
  EXPECT_EQ(0u, json.find("{\"instance\":\"bad\xEF\xBF\xBD\\u0001\"")) << json;
  FleetRow hostile;
  hostile.instance = "<script>x</script>&\"\\";
  EXPECT_EQ(0u, RowJson(hostile).find(
                    "{\"instance\":\"\\u003cscript\\u003ex\\u003c/script\\u003e\\u0026\\\"\\\\\""));
}

// For 3 and for 3000 appliances the refresh sends exactly kFleetColumns instant reads, and no
// fallback, since every read succeeds.
TEST(FleetRefresh, SendsTheSameFixedReadsWhateverTheFleetsSize) {
  for (int n : {3, 3000}) {
    FakeStore store;
    // Every column answers n appliances; the success column makes them.
    std::string success = R"({"status":"success","data":{"resultType":"vector","result":[)";
    // Only the success answer grows with n; every other column comes from kAnswers.
    for (int i = 0; i < n; i++)
      success += std::string(i ? "," : "") + R"({"metric":{"instance":"a)" + std::to_string(i) +
                 R"("},"value":[1797146640,"1"]})";
    success += "]}}";
    // ColumnOf fits every read here, as no fallback is sent.
    store.answer = [&](const StoreRequest& r) {
      return Ok(ColumnOf(r) == kColSuccess ? success : kAnswers.at(ColumnOf(r)));
    };
    FleetTable table;
    ReadSet reads(&store);
    AddFleetReads(&reads, &table, 1797146640);
    std::string state = "not ended";
    reads.Start([&](const StoreState& s) { state = s.state; });
    // All reads go out at Start, before any answer.
    EXPECT_EQ(static_cast<size_t>(kFleetColumns), store.pending.size());
    for (const auto& p : store.pending) EXPECT_EQ(StoreApi::kInstant, p.second.api);
    store.AnswerAll();
    EXPECT_EQ("ok", state);
    // The four shop-* names of the captured last-heard answer are kept by it; not-an-appliance,
    // named only by an alert, is not.
    table.Finish();
    EXPECT_EQ(static_cast<size_t>(kFleetColumns), store.reads) << n;
    // The captured appliances besides the n made up.
    EXPECT_EQ(static_cast<size_t>(n) + 4, table.size()) << n;
  }
}

// Prometheus refuses MetricsQL's timestamp over a window (HTTP 400, its own
// error as captured from Prometheus 2.42): the last-heard column is read in
// the form both know, and the refresh goes on.
TEST(FleetRefresh, AStoreThatRefusesAFormGetsTheOtherOne) {
  FakeStore store;
  std::vector<std::string> asked;
  // Records the params of every read, the fallback included.
  store.answer = [&](const StoreRequest& r) {
    asked.push_back(r.params);
    if (r.params == InstantQuery(FleetExpression(kColLastHeard), 1797146640).params) {
      StoreReply refused;
      refused.answered = true;
      refused.status = 400;
      refused.body =
          R"({"status":"error","errorType":"bad_data","error":"1:20: parse error: expected type )"
          R"(instant vector in call to function "timestamp", got range vector"})";
      return refused;
    }
    if (r.params == InstantQuery(FleetFallback(kColLastHeard), 1797146640).params)
      return Ok(kAnswers.at(kColLastHeard));
    return Ok(kAnswers.at(ColumnOf(r)));
  };
  FleetTable table;
  ReadSet reads(&store);
  AddFleetReads(&reads, &table, 1797146640);
  std::string state = "not ended";
  reads.Start([&](const StoreState& s) { state = s.state; });
  store.AnswerAll();
  // The refusal sent the fallback during the first round; it waits in pending for the second, so
  // the refresh has not ended yet.
  EXPECT_EQ("not ended", state);
  store.AnswerAll();
  EXPECT_EQ("ok", state);
  // Every column once, plus the one fallback.
  EXPECT_EQ(static_cast<size_t>(kFleetColumns) + 1, asked.size());
  table.Finish();
  // The fallback's answer filled the last-heard column.
  EXPECT_EQ(1797145440, Row(table, "shop-silent").last_heard);
}

TEST(FleetRefresh, OneFailedReadFailsTheRefreshAndGivesUpTheRest) {
  FakeStore store;
  FleetTable table;
  ReadSet reads(&store);
  AddFleetReads(&reads, &table, 1797146640);
  StoreState state;
  int ends = 0;
  reads.Start([&](const StoreState& s) {
    state = s;
    ends++;
  });
  // The first read times out before the others are answered.
  auto first = store.pending.front();
  // The first read is set aside; only it is answered, with a reply that carries no answer.
  store.pending.erase(store.pending.begin());
  // answered stays unset; why and kind are what the refresh's end reports.
  store.answer = [](const StoreRequest&) {
    StoreReply r;
    r.why = "no whole answer from 127.0.0.1:8428 within 10 s";
    r.kind = "slow";
    return r;
  };
  auto rest = std::move(store.pending);
  store.pending = {first};
  store.AnswerAll();
  // The refresh ended once, with the failed read's kind and reason, and every other read was
  // cancelled.
  EXPECT_EQ(1, ends);
  EXPECT_EQ("slow", state.state);
  EXPECT_EQ("no whole answer from 127.0.0.1:8428 within 10 s", state.reason);
  EXPECT_EQ(rest.size(), store.cancelled.size());
  // Answers that come after all the same are not taken.
  store.answer = [](const StoreRequest& r) { return Ok(kAnswers.at(ColumnOf(r))); };
  // Cancel erased these reads' callbacks, so AnswerAll skips every one and no second end is
  // reported.
  store.pending = rest;
  store.AnswerAll();
  EXPECT_EQ(1, ends);
}

}  // namespace
}  // namespace tavrin
