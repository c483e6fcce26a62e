// StoreQuery.h -- every request the desk sends to the store, written here
// and nowhere else: the two read paths of the query API and the fixed set of
// PromQL expressions.
//
// No text from a browser becomes PromQL except an appliance's name, and that
// only as a string literal (PromQLString) in an instance="..." matcher. The
// path is chosen from StoreApi, never from a request, so nothing that writes,
// deletes, imports, exports or administers the store can be asked for. Pure
// functions: the unit tests check every expression and the escaping.

#ifndef TAVRIN_EXPORTER_STORE_QUERY_H
#define TAVRIN_EXPORTER_STORE_QUERY_H

#include <string>
#include <vector>

namespace tavrin {

// The store's two read paths: GET /api/v1/query and GET /api/v1/query_range.
enum class StoreApi { kInstant, kRange };

// The path of api, to be put behind --web.query-url's own path.
const char* StoreApiPath(StoreApi api);

// One read: the path and its form-encoded query string.
struct StoreRequest {
  StoreApi api = StoreApi::kInstant;
  std::string params;  // "query=...&time=..." (or start, end, step)
};

// text as a PromQL double-quoted string literal: backslash and quote
// escaped, control bytes and DEL as \xNN; other bytes (UTF-8) as they are.
std::string PromQLString(const std::string& text);

// Form encoding of one component (RFC 3986 unreserved bytes stay).
std::string FormEncode(const std::string& text);

// An instant query of expr at the wall-clock time t (seconds).
StoreRequest InstantQuery(const std::string& expr, double t);
// A range query of expr from start to end (seconds) every step seconds.
StoreRequest RangeQuery(const std::string& expr, double start, double end, int step);

// --- the fleet: one instant query per column, the same whatever its size ---

enum FleetColumn {
  kColSuccess,    // the latest probe's success, per instance
  kColLastHeard,  // the time of the latest tavrin_probe_success within a day
  kColDuration,   // the latest probe's duration
  kColLoss,       // loss ratio per instance and peer
  kColLoad1,
  kColDiskFree,
  kColDiskUsed,
  kColMusic,      // music service up
  kColBuild,      // version and update level (labels)
  kColAlerts,     // firing alerts per instance and alertname
  kFleetColumns
};

// The expression of a fleet column, and the one to send instead where the
// store refuses it (empty when there is none).
const char* FleetExpression(FleetColumn column);
const char* FleetFallback(FleetColumn column);

// --- one appliance ------------------------------------------------------

// The ranges the appliance page offers, with the step that bounds the
// number of points of a graph (at most about 340).
struct HistoryRange {
  const char* name;  // "1h", "24h", "7d"
  int seconds;
  int step;
  // The expressions take the extreme over each step (max_over_time ...),
  // so that a short loss or a failed probe between two points still shows;
  // at the shortest range each point is a sample.
  bool over_time;
};
// The range named name, or null.
const HistoryRange* FindHistoryRange(const std::string& name);
const HistoryRange& DefaultHistoryRange();

// The step of the alerts' history: to the minute at every range (7 days are
// 10 080 points, under Prometheus' limit of 11 000 per series).
constexpr int kAlertStep = 60;

// The instant queries of the appliance named instance at its page.
enum ApplianceInstant {
  kNowSeries,     // every tavrin_* series of the appliance (the cards)
  kNowLastHeard,  // when it was last heard from, within a day
  kNowAlerts,     // its firing alerts
  kApplianceInstants
};
std::string ApplianceInstantExpression(ApplianceInstant which, const std::string& instance);
std::string ApplianceInstantFallback(ApplianceInstant which, const std::string& instance);

// The history graphs, each a range query.
enum HistoryChart {
  kChartSuccess,
  kChartRtt,
  kChartLoss,
  kChartLoad,
  kChartTasks,
  kChartDiskFree,
  kChartMusic,
  kChartAlerts,  // ALERTS, read at kAlertStep
  kHistoryCharts
};
std::string HistoryExpression(HistoryChart chart, const std::string& instance,
                              const HistoryRange& range);

}  // namespace tavrin

#endif
