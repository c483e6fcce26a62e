// Fleet.cpp -- the fleet table: answers folded into rows, conditions, order,
// pages.

#include "desk/Fleet.h"

#include <algorithm>

#include "desk/Json.h"
#include "probe/Metrics.h"

namespace tavrin {

namespace {

// Ordered highest bit first, as in the Condition enum; CountsJson and RowJson walk it by index, so
// answers list conditions worst first and kConditions must equal its length.
const struct {
  Condition condition;
  const char* name;
} kConditionNames[] = {
    {kUnreachable, "unreachable"},       {kMusicDown, "music_down"},
    {kLosingPackets, "losing_packets"},  {kDiskNearlyFull, "disk_nearly_full"},
    {kAlertsFiring, "alerts_firing"},
};

// The index here is the index into FleetRow::loss: gateway 0, hubstation 1, internet 2.
const char* const kPeers[] = {"gateway", "hubstation", "internet"};

// The first value of a series that is a number.
double Value(const StoreSeries& s) {
  return s.points.empty() ? NAN : s.points.front().second;
}

// Returns the highest set bit, scanning down from kUnreachable (1u << 4), or 0 for a healthy row.
// As conditions are powers of two ordered by severity, comparing results compares severity:
// kMusicDown | kAlertsFiring (0b01001) gives 8.
unsigned Worst(unsigned conditions) {
  unsigned worst = 0;
  for (unsigned bit = 1u << (kConditions - 1); bit; bit >>= 1)
    if (conditions & bit) return bit;
  return worst;
}

// Each pass clears the lowest set bit, so 0b10001 takes two passes and gives 2.
int Count(unsigned conditions) {
  int n = 0;
  for (; conditions; conditions &= conditions - 1) n++;
  return n;
}

// An unknown state name gives state 0 and healthy false, so it filters nothing. An empty search is
// checked before NameMatches, which gives false for any search on an empty name.
bool Matches(const FleetRow& row, const FleetView& view, unsigned state, bool healthy) {
  if (healthy && row.conditions) return false;
  if (state && !(row.conditions & state)) return false;
  return view.search.empty() || NameMatches(row.instance, view.search);
}

}  // namespace

// The ellipsis adds three bytes, so a cut result is at most max + 3 bytes. Example: "ab" and then
// a two-byte character, max 3: valid[3] is a continuation byte, end steps back to 2, and the
// result is "ab…".
std::string CutText(const std::string& text, size_t max) {
  std::string valid = ValidUtf8(text);
  if (valid.size() <= max) return valid;
  // Not inside a UTF-8 sequence.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) end--;
  return valid.substr(0, end) + "\xE2\x80\xA6";  // "…"
}

const char* ConditionName(Condition c) {
  for (const auto& n : kConditionNames)
    if (n.condition == c) return n.name;
  return "";
}

// Exact and case-sensitive; "healthy", "" and any unknown name all give 0, so Matches tells
// "healthy" apart itself.
unsigned ConditionOfName(const std::string& name) {
  for (const auto& n : kConditionNames)
    if (name == n.name) return n.condition;
  return 0;
}

// NaN when either figure is unknown, since the sum is then NaN and NaN > 0 is false. Example: 25
// GiB free and 3 GiB used give 25/28.
double FleetRow::DiskFreeRatio() const {
  double total = disk_free + disk_used;
  return total > 0 ? disk_free / total : NAN;
}

// Comparisons with NaN are false, so an unknown music, loss or disk value raises nothing, while an
// unknown success, tested as not equal to 1, counts as unreachable. The disk test is strict: 1
// free of 10 is exactly 0.1 and not nearly full.
unsigned RowConditions(const FleetRow& r) {
  unsigned c = 0;
  // Not in the store's look-back (it stopped pushing), or its probe failed.
  if (!(r.success == 1)) c |= kUnreachable;
  if (r.music == 0) c |= kMusicDown;
  for (double loss : r.loss)
    if (loss > 0) c |= kLosingPackets;
  if (r.DiskFreeRatio() < kDiskNearlyFullRatio) c |= kDiskNearlyFull;
  if (r.alert_count) c |= kAlertsFiring;
  return c;
}

// Every column's instant query is sent for the same time now, with a fallback only when
// FleetFallback's expression is non-empty. The callbacks write into table through its pointer, so
// table must stay alive until the reads end or are given up.
void AddFleetReads(ReadSet* reads, FleetTable* table, double now) {
  for (int c = 0; c < kFleetColumns; c++) {
    FleetColumn column = static_cast<FleetColumn>(c);
    StoreRequest fallback = InstantQuery(FleetFallback(column), now);
    reads->Add(InstantQuery(FleetExpression(column), now),
               [table, column](const StoreSeries& s) { table->Take(column, s); },
               *FleetFallback(column) ? &fallback : nullptr);
  }
}

// Only ASCII A to Z are folded; the bytes of other characters must match exactly. Example:
// "APPLIANCE-99" finds "appliance-990".
bool NameMatches(const std::string& name, const std::string& search) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(name.begin(), name.end(), search.begin(), search.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != name.end();
}

// Example: shop-hamburg-1 (unreachable, alerts firing) and shop-silent (unreachable) tie on worst
// bit 16, and hamburg's two conditions put it first; names break the last tie.
bool WorseFirst(const FleetRow& a, const FleetRow& b) {
  unsigned wa = Worst(a.conditions), wb = Worst(b.conditions);
  if (wa != wb) return wa > wb;
  int ca = Count(a.conditions), cb = Count(b.conditions);
  if (ca != cb) return ca > cb;
  return a.instance < b.instance;
}

// The index is keyed by the raw label while the row shows ValidUtf8 of it, so every column finds
// the same row for a name. The pointer is into rows_ and Take uses it at once, before a later
// emplace_back could move the rows.
FleetRow* FleetTable::RowOf(const StoreSeries& series) {
  const std::string* instance = series.Label("instance");
  if (!instance) return nullptr;
  auto it = index_.find(*instance);
  if (it != index_.end()) return &rows_[it->second];
  if (instance->size() > kMaxInstanceBytes || rows_.size() >= kMaxFleetRows) {
    // Counted once per name, when its success or last-heard time comes.
    return nullptr;
  }
  index_.emplace(*instance, rows_.size());
  rows_.emplace_back();
  rows_.back().instance = ValidUtf8(*instance);
  return &rows_.back();
}

// Take must not follow Finish: with the index emptied there, a later series would start a second
// row for a name already in the table.
void FleetTable::Take(FleetColumn column, const StoreSeries& series) {
  FleetRow* row = RowOf(series);
  if (!row) {
    // Counting on the last-heard column alone counts each refused name once, though several
    // columns may name it.
    if (column == kColLastHeard && series.Label("instance")) left_out_++;
    return;
  }
  double v = Value(series);
  switch (column) {
    case kColSuccess: row->success = v; break;
    case kColLastHeard: row->last_heard = v; break;
    case kColDuration: row->probe_seconds = v; break;
    case kColLoss: {
      const std::string* peer = series.Label("peer");
      for (int p = 0; peer && p < 3; p++)
        if (*peer == kPeers[p]) row->loss[p] = v;
      break;
    }
    case kColLoad1: row->load1 = v; break;
    case kColDiskFree: row->disk_free = v; break;
    case kColDiskUsed: row->disk_used = v; break;
    case kColMusic: row->music = v; break;
    case kColBuild: {
      const std::string* version = series.Label("version");
      const std::string* level = series.Label("updatelevel");
      std::string text = version ? *version : "";
      if (level && !level->empty()) text += " (" + *level + ")";
      // One version per appliance; two jobs that disagree show the first.
      if (row->version.empty()) row->version = CutText(text, kMaxShownText);
      break;
    }
    // The list is sorted after each alert and its largest name dropped once past kMaxRowAlerts, so
    // it keeps the smallest names: of Alert100 to Alert119, Alert100 to Alert107.
    case kColAlerts: {
      const std::string* name = series.Label("alertname");
      if (!name) break;
      row->alert_count++;
      row->alerts.push_back(CutText(*name, kMaxShownText));
      std::sort(row->alerts.begin(), row->alerts.end());
      if (row->alerts.size() > kMaxRowAlerts) row->alerts.pop_back();
      break;
    }
    case kFleetColumns: break;
  }
}

// Pruning comes before judging conditions, and conditions before the sort, since WorseFirst reads
// them.
void FleetTable::Finish() {
  index_ = {};
  // An appliance is one the store has a probe of within the day; an
  // instance that only an alert or a stray series names is not.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                             [](const FleetRow& r) {
                               // Example: "not-an-appliance", named only by an alert, has neither
                               // value and is dropped.
                               return std::isnan(r.last_heard) && std::isnan(r.success);
                             }),
              rows_.end());
  for (FleetRow& r : rows_) r.conditions = RowConditions(r);
  std::sort(rows_.begin(), rows_.end(), WorseFirst);
  rows_.shrink_to_fit();
}

// An appliance counts under each condition it has, so the per-condition counts can add up to more
// than total.
std::string FleetTable::CountsJson() const {
  size_t counts[kConditions] = {};
  size_t healthy = 0;
  for (const FleetRow& r : rows_) {
    if (!r.conditions) healthy++;
    for (int i = 0; i < kConditions; i++)
      if (r.conditions & kConditionNames[i].condition) counts[i]++;
  }
  std::string out = "{\"total\":" + std::to_string(rows_.size()) +
                    ",\"healthy\":" + std::to_string(healthy);
  for (int i = 0; i < kConditions; i++)
    out += ",\"" + std::string(kConditionNames[i].name) + "\":" + std::to_string(counts[i]);
  return out + "}";
}

// pages is at least 1, so the clamp always leaves page 0 to fall back on. Example: 143 music_down
// rows, page 1: pages = (143 + 99) / 100 = 2, first = 100, and 43 rows are shown.
std::string FleetTable::PageJson(const FleetView& view) const {
  unsigned state = ConditionOfName(view.state);
  bool healthy = view.state == "healthy";
  size_t matched = 0;
  for (const FleetRow& r : rows_)
    if (Matches(r, view, state, healthy)) matched++;
  size_t pages = matched == 0 ? 1 : (matched + kFleetPageRows - 1) / kFleetPageRows;
  // A page past the end (the fleet shrank, a search narrowed) shows the last.
  size_t page = std::min(view.page, pages - 1);
  size_t first = page * kFleetPageRows;
  std::string rows;
  size_t seen = 0, shown = 0;
  for (const FleetRow& r : rows_) {
    if (!Matches(r, view, state, healthy)) continue;
    if (seen++ < first) continue;
    // The post-increment breaks on the match after kFleetPageRows rows were added.
    if (shown++ == kFleetPageRows) break;
    if (!rows.empty()) rows += ',';
    rows += RowJson(r);
  }
  return "\"matched\":" + std::to_string(matched) + ",\"page\":" + std::to_string(page) +
         ",\"pages\":" + std::to_string(pages) + ",\"page_size\":" +
         std::to_string(kFleetPageRows) + ",\"first\":" + std::to_string(first) + ",\"rows\":[" +
         rows + "]";
}

// alerts holds at most kMaxRowAlerts names while alert_count is the whole number; every string
// goes through JsonString.
std::string RowJson(const FleetRow& r) {
  std::string conditions;
  for (const auto& n : kConditionNames) {
    if (!(r.conditions & n.condition)) continue;
    if (!conditions.empty()) conditions += ',';
    conditions += JsonString(n.name);
  }
  std::string alerts;
  for (const std::string& a : r.alerts) {
    if (!alerts.empty()) alerts += ',';
    alerts += JsonString(a);
  }
  unsigned worst = Worst(r.conditions);
  return "{\"instance\":" + JsonString(r.instance) + ",\"state\":" +
         JsonString(worst ? ConditionName(static_cast<Condition>(worst)) : "healthy") +
         ",\"conditions\":[" + conditions + "],\"last_heard\":" + JsonNumber(r.last_heard) +
         ",\"success\":" + JsonNumber(r.success) + ",\"probe_seconds\":" +
         JsonNumber(r.probe_seconds) + ",\"loss\":[" + JsonNumber(r.loss[0]) + "," +
         JsonNumber(r.loss[1]) + "," + JsonNumber(r.loss[2]) + "],\"load1\":" +
         JsonNumber(r.load1) + ",\"disk_free_bytes\":" + JsonNumber(r.disk_free) +
         ",\"disk_free_ratio\":" + JsonNumber(r.DiskFreeRatio()) + ",\"music\":" +
         JsonNumber(r.music) + ",\"version\":" + JsonString(r.version) + ",\"alerts\":[" + alerts +
         "],\"alert_count\":" + std::to_string(r.alert_count) + "}";
}

}  // namespace tavrin
