// Fleet.h -- the fleet at a glance: one row per appliance, shaped from the
// store's answers to the fixed fleet queries (StoreQuery.h), sorted worst
// first, and served a page at a time, filtered by a part of the name and by
// condition.
//
// One table is shared by every viewer until the next refresh (Desk.cpp), so
// it is built once and only read afterwards. Everything it keeps is bounded:
// rows, the length of a name, a version and an alert's name, the alerts of a
// row; what is left out is counted, never silently dropped. Pure: no
// network, no clock.

#ifndef TAVRIN_EXPORTER_FLEET_H
#define TAVRIN_EXPORTER_FLEET_H

#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/StoreAnswer.h"
#include "desk/StoreQuery.h"
#include "desk/StoreReads.h"

namespace tavrin {

constexpr size_t kMaxFleetRows = 100000;
// An instance name longer than this is left out (a link to its page could
// not be followed); version strings and alert names are cut.
constexpr size_t kMaxInstanceBytes = 1024;
constexpr size_t kMaxShownText = 200;
constexpr size_t kMaxRowAlerts = 8;
constexpr size_t kFleetPageRows = 100;
constexpr size_t kMaxSearchBytes = 256;
// The alert rule's own threshold for "disk nearly full".
constexpr double kDiskNearlyFullRatio = 0.1;

// What can be wrong with an appliance, worst first.
enum Condition : unsigned {
  kUnreachable = 1u << 4,  // its latest probe failed, or it stopped pushing
  kMusicDown = 1u << 3,
  kLosingPackets = 1u << 2,  // the latest probe lost pings to a peer
  kDiskNearlyFull = 1u << 1,
  kAlertsFiring = 1u << 0,
};
constexpr int kConditions = 5;

// A condition's name in addresses and answers ("music_down"), or the
// condition of a name (0 when unknown; "healthy" is none at all).
const char* ConditionName(Condition c);
unsigned ConditionOfName(const std::string& name);

struct FleetRow {
  std::string instance;
  double last_heard = NAN;  // the newest sample's wall-clock time, seconds
  double success = NAN;     // the latest tavrin_probe_success; NaN: not in the look-back
  double probe_seconds = NAN;
  double loss[3] = {NAN, NAN, NAN};  // gateway, hubstation, internet (0 to 1)
  double load1 = NAN;
  double disk_free = NAN, disk_used = NAN;  // bytes
  double music = NAN;
  std::string version;  // "1.1.1.14 (2)", cut at kMaxShownText
  std::vector<std::string> alerts;  // sorted, at most kMaxRowAlerts
  unsigned alert_count = 0;         // all of them
  unsigned conditions = 0;

  double DiskFreeRatio() const;
};

// What a page shows: a search (a part of the name, any case), a condition
// ("" for all, "healthy", or a condition's name) and the page number.
struct FleetView {
  std::string search;
  std::string state;
  size_t page = 0;
};

class FleetTable {
 public:
  // One series of the answer to column's query. Rows come into being from
  // any column; Finish keeps those the store has a probe of.
  void Take(FleetColumn column, const StoreSeries& series);
  // Once every column is in: each row's conditions, and the order.
  void Finish();

  size_t size() const { return rows_.size(); }
  const std::vector<FleetRow>& rows() const { return rows_; }
  // Rows not kept: names over kMaxInstanceBytes, rows past kMaxFleetRows.
  size_t left_out() const { return left_out_; }

  // The appliances per condition (an appliance counts under each of its
  // conditions), "healthy" (none), and "total", as a JSON object.
  std::string CountsJson() const;
  // The rows view asks for, as the members of a JSON object (without the
  // braces): "matched", "page", "pages", "page_size", "first", "rows".
  std::string PageJson(const FleetView& view) const;

 private:
  FleetRow* RowOf(const StoreSeries& series);

  std::vector<FleetRow> rows_;
  std::unordered_map<std::string, size_t> index_;  // while taking answers
  size_t left_out_ = 0;
};

// The reads of one refresh into table, the store looked at the wall-clock
// time now: one instant query per column, however large the fleet.
void AddFleetReads(ReadSet* reads, FleetTable* table, double now);

// The conditions of a row from its values.
unsigned RowConditions(const FleetRow& row);

// text made valid UTF-8 and cut at max bytes (not inside a character), with
// "…" where it was cut.
std::string CutText(const std::string& text, size_t max);

// Whether name holds search, ignoring the case of ASCII letters.
bool NameMatches(const std::string& name, const std::string& search);

// The worst condition first; equal ones by the number of conditions, then by
// name, so that the order is the same at every refresh.
bool WorseFirst(const FleetRow& a, const FleetRow& b);

// A row as the page gets it.
std::string RowJson(const FleetRow& row);

}  // namespace tavrin

#endif
