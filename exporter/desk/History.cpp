// History.cpp -- an appliance's latest values, graphs and alerts, shaped for
// its page.

#include "desk/History.h"

#include <algorithm>

#include "desk/Json.h"
#include "probe/Metrics.h"

namespace tavrin {

namespace {

// The index of each peer here is its slot in LatestValues::peer, peer_failed and the fleet row's
// loss array. PeerIndex matches against this list, so all three must keep the same order.
const char* const kPeers[] = {"gateway", "hubstation", "internet"};
// Keyed by the second index of LatestValues::peer. Take stores avg at 0, the loss ratio at 1, max
// at 2 and min at 3, and DocumentJson writes them under these names.
const char* const kPeerMembers[] = {"Avg", "Loss", "Max", "Min"};
// Keyed by the index of LatestValues::cpu. Take puts load1 at 0, load15 at 1, load5 at 2, the
// "all" task count at 6 (Tasks_Total) and uptime at 8.
const char* const kCpuMembers[] = {"Avg1",          "Avg15",       "Avg5",         "Cores", "Tasks_Running",
                                   "Tasks_Sleeping", "Tasks_Total", "Tasks_Zombie", "Uptime"};
constexpr double kGiB = 1073741824.0;
// TakeChart keeps at most this many ALERTS series and drops any after these.
constexpr size_t kMaxAlertSeries = 32;

// Returns -1 for a null label or a value other than the three peers.
int PeerIndex(const std::string* peer) {
  for (int p = 0; peer && p < 3; p++)
    if (*peer == kPeers[p]) return p;
  return -1;
}

// What each graph draws: which label tells its lines apart (none: one
// line), each line's value of that label and its legend, and the factor to
// the unit the live dashboard shows (ms, %, GiB).
struct ChartForm {
  const char* key;    // the JSON member
  const char* label;  // the series' label that names the line, or null
  struct {
    const char* value;
    const char* legend;
  } lines[4];
  double factor;
};
// Indexed by HistoryChart below kChartAlerts, so the entries must follow that order. Unused
// entries of lines are zero-initialised, and their null legend ends the list for the constructor.
// Factors: RTT seconds times 1000 give ms, a loss ratio of 0.25 times 100 gives 25 %, and
// 26843545600 bytes over kGiB give 25 GiB.
const ChartForm kCharts[kChartAlerts] = {
    {"success", nullptr, {{"", "probe success"}}, 1},
    {"rtt", "peer", {{"gateway", "gateway"}, {"hubstation", "hubstation"}, {"internet", "internet"}}, 1000},
    {"loss", "peer", {{"gateway", "gateway"}, {"hubstation", "hubstation"}, {"internet", "internet"}}, 100},
    {"load", "load", {{"1", "1 min"}, {"5", "5 min"}, {"15", "15 min"}}, 1},
    {"tasks", "state", {{"all", "all"}, {"running", "running"}, {"sleeping", "sleeping"}, {"zombie", "zombie"}}, 1},
    {"disk_free", nullptr, {{"", "free"}}, 1 / kGiB},
    {"music", nullptr, {{"", "music service up"}}, 1},
};

// An instant answer has one point; a series with none reads as NaN, which Member then leaves out.
double First(const StoreSeries& s) { return s.points.empty() ? NAN : s.points.front().second; }

// out must already hold at least the opening '{'. A comma goes in unless nothing but that brace is
// there yet, and NaN values add nothing.
void Member(std::string* out, const char* name, double v) {
  if (std::isnan(v)) return;
  if (out->back() != '{') *out += ',';
  *out += JsonString(name) + ":" + JsonNumber(v);
}

}  // namespace

// With start 0 and step 60: t = 60.2 rounds to index 1, off by 0.2, so it gives 1. t = 30 rounds
// to 1 but is off by 30, so it gives -1. Anything beyond half a step outside [start, end] gives -1
// before rounding.
long TimeGrid::IndexOf(double t) const {
  if (t < start - step / 2.0 || t > end + step / 2.0) return -1;
  double i = std::round((t - start) / step);
  // Points a store puts on the grid are on it to the millisecond.
  if (std::fabs(start + i * step - t) > 0.5) return -1;
  return static_cast<long>(i);
}

// Example: now 540.5 and step 60 give floor(9.008)·60 + 60 = 600 as end; a 600-second range then
// starts at 0, making 11 points.
TimeGrid GridFor(int seconds, int step, double now) {
  TimeGrid g;
  g.step = step;
  // The step now is in, unfinished, is the grid's last point: a store
  // evaluates it like any other (a window over a step takes the samples it
  // holds so far), and the graphs reach the newest sample.
  g.end = std::floor(now / step) * step + step;
  g.start = g.end - seconds;
  return g;
}

// Series without __name__ are ignored. Each metric lands in one slot, converted to the document's
// units. A later series for the same slot overwrites an earlier one, except build info, where the
// first is kept.
void LatestValues::Take(const StoreSeries& s) {
  const std::string* name = s.Label("__name__");
  if (!name) return;
  double v = First(s);
  const std::string& n = *name;
  int p = PeerIndex(s.Label("peer"));
  if (n == "tavrin_ping_loss_ratio" && p >= 0) {
    peer[p][1] = v * 100;
  } else if (n == "tavrin_ping_rtt_seconds" && p >= 0) {
    const std::string* stat = s.Label("stat");
    // Only avg, max and min have slots; any other stat value is dropped.
    int k = !stat ? -1 : *stat == "avg" ? 0 : *stat == "max" ? 2 : *stat == "min" ? 3 : -1;
    if (k >= 0) peer[p][k] = v * 1000;
  } else if (n == "tavrin_load1" || n == "tavrin_load15" || n == "tavrin_load5") {
    cpu[n == "tavrin_load1" ? 0 : n == "tavrin_load15" ? 1 : 2] = v;
  } else if (n == "tavrin_cpu_cores") {
    cpu[3] = v;
  } else if (n == "tavrin_tasks") {
    const std::string* state = s.Label("state");
    // The state "all" fills Tasks_Total; unknown states are dropped.
    int k = !state                 ? -1
            : *state == "running"  ? 4
            : *state == "sleeping" ? 5
            : *state == "all"      ? 6
            : *state == "zombie"   ? 7
                                   : -1;
    if (k >= 0) cpu[k] = v;
  } else if (n == "tavrin_uptime_seconds") {
    cpu[8] = v;
  } else if (n == "tavrin_disk_free_bytes") {
    disk[0] = v / kGiB;
  } else if (n == "tavrin_disk_used_bytes") {
    disk[1] = v / kGiB;
  } else if (n == "tavrin_music_service_up") {
    music = v;
  } else if (n == "tavrin_build_info" && !build) {
    build = true;
    const std::string* v_label = s.Label("version");
    const std::string* level = s.Label("updatelevel");
    version = v_label ? *v_label : "";
    updatelevel = level ? *level : "";
  } else if (n == "tavrin_measurement_failed" && v == 1) {
    const std::string* member = s.Label("member");
    int failed = PeerIndex(member);
    if (failed >= 0) peer_failed[failed] = true;
    if (member && *member == "cpu") cpu_failed = true;
    if (member && *member == "disk") disk_failed = true;
  }
}

// The three sections are always written, so with nothing taken the result is
// {"network":{},"services":{},"system":{}}.
std::string LatestValues::DocumentJson() const {
  std::string out = "{\"network\":{";
  bool first = true;
  for (int p = 0; p < 3; p++) {
    std::string members = "{";
    for (int k = 0; k < 4; k++) Member(&members, kPeerMembers[k], peer[p][k]);
    members += "}";
    // A peer with neither values nor a failure flag is left out entirely; first decides the comma.
    if (!peer_failed[p] && members == "{}") continue;
    out += std::string(first ? "" : ",") + JsonString(kPeers[p]) + ":" +
           (peer_failed[p] ? std::string("-1") : members);
    first = false;
  }
  out += "},\"services\":{";
  // Without a build-info series, services stays an empty object.
  if (build) {
    // Whole, as the live dashboard gets them: the cards cut them for the eye
    // and say how long they are.
    out += "\"version\":" + JsonString(version) + ",\"updatelevel\":" + JsonString(updatelevel);
  }
  out += "},\"system\":{";
  std::string system;
  std::string cpu_members = "{";
  for (int k = 0; k < 9; k++) Member(&cpu_members, kCpuMembers[k], cpu[k]);
  cpu_members += "}";
  // A failure flag wins over any values taken for the same part.
  if (cpu_failed) {
    system += "\"cpu\":-1";
  } else if (cpu_members != "{}") {
    system += "\"cpu\":" + cpu_members;
  }
  std::string disk_members = "{";
  Member(&disk_members, "Free", disk[0]);
  Member(&disk_members, "Used", disk[1]);
  disk_members += "}";
  if (disk_failed || disk_members != "{}")
    system += std::string(system.empty() ? "" : ",") + "\"disk\":" +
              (disk_failed ? std::string("-1") : disk_members);
  // Only a value of exactly 1 gives true; any other number gives false.
  if (!std::isnan(music))
    system += std::string(system.empty() ? "" : ",") + "\"serviceTMS\":" +
              (music == 1 ? "true" : "false");
  return out + system + "}}";
}

// Appends to out; begin marks this series' first interval so that earlier series' intervals are
// never extended. last starts at -2, so the first on-grid point always opens an interval. Each
// point on the next grid index extends the current interval, and a gap, NaN or off-grid point ends
// it. Example: grid 0..600 step 60, now 540.5, points 300 and 360 give [300, 420]; points 540 and
// 600 give [540, min(660, 540.5)].
void AlertIntervals(const StoreSeries& series, const TimeGrid& grid, bool firing_now, double now,
                    std::vector<AlertInterval>* out) {
  const std::string* name = series.Label("alertname");
  std::string alert = CutText(name ? *name : "", kMaxShownText);
  long last = -2;
  const size_t begin = out->size();
  for (const auto& point : series.points) {
    long i = grid.IndexOf(point.first);
    if (i < 0 || std::isnan(point.second)) continue;
    if (i != last + 1 || out->size() == begin) {
      out->push_back({alert, grid.start + i * grid.step, NAN});
    }
    out->back().resolved = std::min(grid.start + (i + 1) * grid.step, now);
    last = i;
  }
  // With no on-grid points nothing is added, even when firing_now is true.
  if (out->size() == begin) return;
  // The newest run goes on where the store says the alert fires now; where
  // it does not, the run ended, even if the grid's last point still sees a
  // sample (the store's look-back).
  if (firing_now) out->back().resolved = NAN;
}

// range_ holds a reference, so range must outlive this object. Charts use the range's step and
// alerts kAlertStep, both ending at the same unfinished step.
ApplianceHistory::ApplianceHistory(const std::string& instance, const HistoryRange& range,
                                   double now)
    : instance_(instance),
      range_(range),
      now_(now),
      grid_(GridFor(range.seconds, range.step, now)),
      alert_grid_(GridFor(range.seconds, kAlertStep, now)) {
  row_.instance = instance;
  for (int c = 0; c < kChartAlerts; c++) {
    for (const auto& l : kCharts[c].lines) {
      if (!l.legend) break;
      // Every line starts as NaN at each grid point, so points no series fills stay empty in Json.
      charts_[c].lines.push_back({l.legend, std::vector<double>(grid_.size(), NAN)});
    }
  }
}

// Dispatches on which instant query answered. Fleet row values stay in the store's units (loss as
// a ratio), unlike latest_.
void ApplianceHistory::TakeNow(ApplianceInstant which, const StoreSeries& s) {
  switch (which) {
    case kNowSeries: {
      latest_.Take(s);
      // The same columns the fleet table reads, for the same state.
      const std::string* name = s.Label("__name__");
      double v = First(s);
      if (!name) break;
      if (*name == "tavrin_probe_success") row_.success = v;
      if (*name == "tavrin_probe_duration_seconds") row_.probe_seconds = v;
      if (*name == "tavrin_load1") row_.load1 = v;
      if (*name == "tavrin_disk_free_bytes") row_.disk_free = v;
      if (*name == "tavrin_disk_used_bytes") row_.disk_used = v;
      if (*name == "tavrin_music_service_up") row_.music = v;
      if (*name == "tavrin_ping_loss_ratio") {
        int p = PeerIndex(s.Label("peer"));
        if (p >= 0) row_.loss[p] = v;
      }
      break;
    }
    case kNowLastHeard:
      last_heard_ = First(s);
      break;
    // Every series counts toward alert_count, but only named ones up to kMaxRowAlerts·4 keep their
    // name.
    case kNowAlerts: {
      const std::string* name = s.Label("alertname");
      if (name && firing_.size() < kMaxRowAlerts * 4) firing_.push_back(*name);
      row_.alert_count++;
      break;
    }
    case kApplianceInstants:
      break;
  }
}

ApplianceHistory::Line* ApplianceHistory::LineOf(Chart* chart, const std::string& label) {
  for (Line& l : chart->lines)
    if (l.label == label) return &l;
  return nullptr;
}

// ALERTS series are copied whole and read only in Json. Any other series goes into the line whose
// legend its label value selects; one with a missing or unknown label, like peer "elsewhere", is
// dropped. Points off the grid are skipped.
void ApplianceHistory::TakeChart(HistoryChart chart, const StoreSeries& s) {
  if (chart == kChartAlerts) {
    if (alert_series_.size() < kMaxAlertSeries) alert_series_.push_back(s);
    return;
  }
  const ChartForm& form = kCharts[chart];
  // The line whose label value the series has.
  const char* legend = form.lines[0].legend;
  if (form.label) {
    const std::string* value = s.Label(form.label);
    legend = nullptr;
    for (const auto& l : form.lines)
      if (l.value && value && *value == l.value) legend = l.legend;
  }
  Line* line = legend ? LineOf(&charts_[chart], legend) : nullptr;
  if (!line) return;
  for (const auto& point : s.points) {
    long i = grid_.IndexOf(point.first);
    if (i >= 0) line->values[static_cast<size_t>(i)] = point.second * form.factor;
  }
}

// One instant query per ApplianceInstant, with a fallback only when ApplianceInstantFallback gives
// an expression, and one range query per chart, where alerts use the alert grid. Each callback
// holds h, so h must outlive the reads.
void AddHistoryReads(ReadSet* reads, ApplianceHistory* h, double now) {
  for (int w = 0; w < kApplianceInstants; w++) {
    ApplianceInstant which = static_cast<ApplianceInstant>(w);
    std::string other = ApplianceInstantFallback(which, h->instance());
    StoreRequest fallback = InstantQuery(other, now);
    reads->Add(InstantQuery(ApplianceInstantExpression(which, h->instance()), now),
               [h, which](const StoreSeries& s) { h->TakeNow(which, s); },
               other.empty() ? nullptr : &fallback);
  }
  for (int c = 0; c < kHistoryCharts; c++) {
    HistoryChart chart = static_cast<HistoryChart>(c);
    const TimeGrid& g = chart == kChartAlerts ? h->alert_grid() : h->grid();
    reads->Add(RangeQuery(HistoryExpression(chart, h->instance(), h->range()), g.start, g.end, g.step),
               [h, chart](const StoreSeries& s) { h->TakeChart(chart, s); });
  }
}

// Works on copies, so the object stays unchanged and Json can be called again.
std::string ApplianceHistory::Json(const std::string& more) const {
  FleetRow row = row_;
  row.last_heard = last_heard_;
  std::vector<std::string> firing = firing_;
  std::sort(firing.begin(), firing.end());
  row.alerts = firing;
  if (row.alerts.size() > kMaxRowAlerts) row.alerts.resize(kMaxRowAlerts);
  for (std::string& a : row.alerts) a = CutText(a, kMaxShownText);
  row.version = latest_.build ? CutText(latest_.version + (latest_.updatelevel.empty()
                                                           ? ""
                                                           : " (" + latest_.updatelevel + ")"),
                                    kMaxShownText)
                              : "";
  row.conditions = RowConditions(row);
  // A store that has never heard of the name has nothing for any query.
  bool known = !std::isnan(last_heard_) || !std::isnan(row_.success);
  // Unknown appliances get no conditions, so the row judges them as healthy.
  if (!known) row.conditions = 0;

  std::vector<AlertInterval> intervals;
  for (const StoreSeries& s : alert_series_) {
    const std::string* name = s.Label("alertname");
    // Looks up the full sorted firing list, not the cut row.alerts, so an alert past the row's
    // limit still counts as firing.
    bool fires = name && std::find(firing.begin(), firing.end(), *name) != firing.end();
    AlertIntervals(s, alert_grid_, fires, now_, &intervals);
  }
  // Newest first, the newest kMaxAlertIntervals.
  std::sort(intervals.begin(), intervals.end(),
            [](const AlertInterval& a, const AlertInterval& b) { return a.fired > b.fired; });
  if (intervals.size() > kMaxAlertIntervals) intervals.resize(kMaxAlertIntervals);

  // more goes right before the closing brace, so it must be empty or begin with a comma.
  std::string out = "{\"instance\":" + JsonString(instance_) + ",\"known\":" +
                    (known ? "true" : "false") + ",\"row\":" + RowJson(row) +
                    ",\"latest\":" + latest_.DocumentJson() + ",\"range\":" +
                    JsonString(range_.name) + ",\"step\":" + std::to_string(grid_.step) +
                    ",\"start\":" + JsonNumber(grid_.start) + ",\"end\":" + JsonNumber(grid_.end) +
                    ",\"charts\":{";
  // Each chart writes its legends as labels and one array of grid_.size() values per line, in
  // kCharts order.
  for (int c = 0; c < kChartAlerts; c++) {
    if (c) out += ',';
    out += JsonString(kCharts[c].key) + ":{\"labels\":[";
    const Chart& chart = charts_[c];
    for (size_t l = 0; l < chart.lines.size(); l++)
      out += (l ? "," : "") + JsonString(chart.lines[l].label);
    out += "],\"values\":[";
    for (size_t l = 0; l < chart.lines.size(); l++) {
      out += l ? ",[" : "[";
      const std::vector<double>& values = chart.lines[l].values;
      // Six digits are more than a graph can show.
      for (size_t i = 0; i < values.size(); i++) out += (i ? "," : "") + JsonNumber(values[i], 6);
      out += "]";
    }
    out += "]}";
  }
  out += "},\"alerts\":[";
  for (size_t i = 0; i < intervals.size(); i++) {
    out += (i ? ",{" : "{") + std::string("\"name\":") + JsonString(intervals[i].name) +
           ",\"fired\":" + JsonNumber(intervals[i].fired) +
           ",\"resolved\":" + JsonNumber(intervals[i].resolved) + "}";
  }
  return out + "]" + more + "}";
}

}  // namespace tavrin
