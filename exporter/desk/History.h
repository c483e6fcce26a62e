// History.h -- one appliance as its page shows it, shaped from the store's
// answers to the appliance's fixed queries (StoreQuery.h): its latest values
// as a statistics document (so that the page draws them with the live
// dashboard's own cards), its state as the fleet table judges it, the
// history graphs on one time grid, and when each alert fired and resolved.
// Pure: no network, no clock.

#ifndef TAVRIN_EXPORTER_HISTORY_H
#define TAVRIN_EXPORTER_HISTORY_H

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "desk/Fleet.h"
#include "desk/StoreAnswer.h"
#include "desk/StoreQuery.h"
#include "desk/StoreReads.h"

namespace tavrin {

// At most this many alert intervals are kept, the newest.
constexpr size_t kMaxAlertIntervals = 50;

// Times start, start + step, ... end (seconds), end a multiple of step.
struct TimeGrid {
  double start = 0, end = 0;
  int step = 1;
  size_t size() const { return static_cast<size_t>((end - start) / step) + 1; }
  // The index of the point at t, or -1 when t is not on the grid.
  long IndexOf(double t) const;
};
// The grid of a range of seconds, its last point the end of the step now is
// in.
TimeGrid GridFor(int seconds, int step, double now);

// The latest values of an appliance, read back from its series into the
// statistics document's members (Metrics.cpp read backwards).
struct LatestValues {
  // network.<peer>: Avg, Loss, Max, Min; -1 for the whole peer when failed.
  double peer[3][4] = {{NAN, NAN, NAN, NAN}, {NAN, NAN, NAN, NAN}, {NAN, NAN, NAN, NAN}};
  bool peer_failed[3] = {false, false, false};
  // system.cpu: Avg1, Avg15, Avg5, Cores, Tasks_Running, Tasks_Sleeping,
  // Tasks_Total, Tasks_Zombie, Uptime.
  double cpu[9] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
  bool cpu_failed = false;
  double disk[2] = {NAN, NAN};  // Free, Used (GiB)
  bool disk_failed = false;
  double music = NAN;
  bool build = false;
  std::string version, updatelevel;

  void Take(const StoreSeries& series);
  // The statistics document these values make; members with no value are
  // left out (the cards show them as missing).
  std::string DocumentJson() const;
};

// One alert's time of firing and of resolving (NaN while it fires).
struct AlertInterval {
  std::string name;
  double fired = NAN, resolved = NAN;
};

// The alert intervals of one series of ALERTS read on grid: a run of points
// is one interval, resolved a step after its last point but never after now
// (the grid's last point is the end of the unfinished step); the newest has
// not resolved when the alert fires now (firing_now).
void AlertIntervals(const StoreSeries& series, const TimeGrid& grid, bool firing_now, double now,
                    std::vector<AlertInterval>* out);

class ApplianceHistory {
 public:
  ApplianceHistory(const std::string& instance, const HistoryRange& range, double now);

  void TakeNow(ApplianceInstant which, const StoreSeries& series);
  void TakeChart(HistoryChart chart, const StoreSeries& series);
  // The page's answer, a JSON object; more (",\"name\":value...") goes in
  // last.
  std::string Json(const std::string& more) const;

  const std::string& instance() const { return instance_; }
  const HistoryRange& range() const { return range_; }
  const TimeGrid& grid() const { return grid_; }
  const TimeGrid& alert_grid() const { return alert_grid_; }

 private:
  struct Line {
    std::string label;
    std::vector<double> values;  // on grid_
  };
  struct Chart {
    std::vector<Line> lines;
  };
  Line* LineOf(Chart* chart, const std::string& label);

  std::string instance_;
  const HistoryRange& range_;
  double now_;
  TimeGrid grid_, alert_grid_;
  LatestValues latest_;
  FleetRow row_;  // for the state, as the fleet table judges it
  double last_heard_ = NAN;
  std::vector<std::string> firing_;
  Chart charts_[kChartAlerts];
  std::vector<StoreSeries> alert_series_;
};

// The reads of the appliance's page into history, the store looked at the
// wall-clock time now: a fixed set of instant and range queries.
void AddHistoryReads(ReadSet* reads, ApplianceHistory* history, double now);

}  // namespace tavrin

#endif
