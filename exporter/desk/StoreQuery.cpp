// StoreQuery.cpp -- the desk's reads of the store: paths, escaping and the
// fixed expressions.

#include "desk/StoreQuery.h"

#include <cstdio>

namespace tavrin {

namespace {

// Numbers in a query string: whole seconds stay whole, others keep
// milliseconds (what the stores' time parameters take).
std::string Seconds(double t) {
  char buf[40];
  snprintf(buf, sizeof buf, t == static_cast<double>(static_cast<long long>(t)) ? "%.0f" : "%.3f", t);
  return buf;
}

std::string Instance(const std::string& instance) {
  return "instance=" + PromQLString(instance);
}

// expr, or fn(expr[STEPs]) when the range takes the extreme of each step.
std::string OverStep(const char* fn, const std::string& selector, const HistoryRange& range) {
  if (!range.over_time) return selector;
  return std::string(fn) + "(" + selector + "[" + std::to_string(range.step) + "s])";
}

const HistoryRange kRanges[] = {
    {"1h", 3600, 15, false},
    {"24h", 86400, 300, true},
    {"7d", 7 * 86400, 1800, true},
};

}  // namespace

const char* StoreApiPath(StoreApi api) {
  return api == StoreApi::kRange ? "/api/v1/query_range" : "/api/v1/query";
}

std::string PromQLString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

StoreRequest InstantQuery(const std::string& expr, double t) {
  StoreRequest r;
  r.api = StoreApi::kInstant;
  r.params = "query=" + FormEncode(expr) + "&time=" + Seconds(t);
  return r;
}

StoreRequest RangeQuery(const std::string& expr, double start, double end, int step) {
  StoreRequest r;
  r.api = StoreApi::kRange;
  r.params = "query=" + FormEncode(expr) + "&start=" + Seconds(start) + "&end=" + Seconds(end) +
             "&step=" + std::to_string(step);
  return r;
}

const char* FleetExpression(FleetColumn column) {
  switch (column) {
    case kColSuccess:
      return "min by (instance) (tavrin_probe_success)";
    case kColLastHeard:
      // VictoriaMetrics: timestamp over a window is the time of its last raw
      // sample (MetricsQL). Prometheus refuses it: FleetFallback.
      return "max by (instance) (timestamp(tavrin_probe_success[1d]))";
    case kColDuration:
      return "max by (instance) (tavrin_probe_duration_seconds)";
    case kColLoss:
      return "max by (instance, peer) (tavrin_ping_loss_ratio)";
    case kColLoad1:
      return "max by (instance) (tavrin_load1)";
    case kColDiskFree:
      return "min by (instance) (tavrin_disk_free_bytes)";
    case kColDiskUsed:
      return "max by (instance) (tavrin_disk_used_bytes)";
    case kColMusic:
      return "min by (instance) (tavrin_music_service_up)";
    case kColBuild:
      return "count by (instance, version, updatelevel) (tavrin_build_info)";
    case kColAlerts:
      return "count by (instance, alertname) (ALERTS{alertstate=\"firing\"})";
    case kFleetColumns:
      break;
  }
  return "";
}

// Prometheus has no function for a sample's time over a window: the newest
// sample where its look-back still sees it; else the newest of the day, from
// a subquery whose 5-minute steps each look back (5 minutes in Prometheus).
const char* FleetFallback(FleetColumn column) {
  return column == kColLastHeard
             ? "max by (instance) (timestamp(tavrin_probe_success)) or max by (instance) "
               "(max_over_time(timestamp(tavrin_probe_success)[1d:5m]))"
             : "";
}

const HistoryRange* FindHistoryRange(const std::string& name) {
  for (const HistoryRange& r : kRanges)
    if (name == r.name) return &r;
  return nullptr;
}

const HistoryRange& DefaultHistoryRange() { return kRanges[0]; }

std::string ApplianceInstantExpression(ApplianceInstant which, const std::string& instance) {
  const std::string i = Instance(instance);
  switch (which) {
    case kNowSeries:
      return "{__name__=~\"tavrin_.+\"," + i + "}";
    case kNowLastHeard:
      return "max(timestamp(tavrin_probe_success{" + i + "}[1d]))";
    case kNowAlerts:
      return "ALERTS{alertstate=\"firing\"," + i + "}";
    case kApplianceInstants:
      break;
  }
  return "";
}

std::string ApplianceInstantFallback(ApplianceInstant which, const std::string& instance) {
  if (which != kNowLastHeard) return "";
  const std::string success = "tavrin_probe_success{" + Instance(instance) + "}";
  return "max(timestamp(" + success + ")) or max(max_over_time(timestamp(" + success + ")[1d:5m]))";
}

std::string HistoryExpression(HistoryChart chart, const std::string& instance,
                              const HistoryRange& range) {
  const std::string i = Instance(instance);
  switch (chart) {
    case kChartSuccess:
      return "min(" + OverStep("min_over_time", "tavrin_probe_success{" + i + "}", range) + ")";
    case kChartRtt:
      return "max by (peer) (" +
             OverStep("avg_over_time", "tavrin_ping_rtt_seconds{stat=\"avg\"," + i + "}", range) +
             ")";
    case kChartLoss:
      return "max by (peer) (" +
             OverStep("max_over_time", "tavrin_ping_loss_ratio{" + i + "}", range) + ")";
    case kChartLoad: {
      // A function over a range drops the metric's name, so the three load
      // averages get a label of their own first.
      std::string out = "max by (load) (";
      const char* kLoads[] = {"1", "5", "15"};
      for (int k = 0; k < 3; k++) {
        if (k) out += " or ";
        out += "label_replace(" +
               OverStep("avg_over_time", std::string("tavrin_load") + kLoads[k] + "{" + i + "}",
                        range) +
               ", \"load\", \"" + kLoads[k] + "\", \"\", \"\")";
      }
      return out + ")";
    }
    case kChartTasks:
      return "max by (state) (" + OverStep("max_over_time", "tavrin_tasks{" + i + "}", range) + ")";
    case kChartDiskFree:
      return "min(" + OverStep("min_over_time", "tavrin_disk_free_bytes{" + i + "}", range) + ")";
    case kChartMusic:
      return "min(" + OverStep("min_over_time", "tavrin_music_service_up{" + i + "}", range) + ")";
    case kChartAlerts:
      return "max by (alertname) (ALERTS{alertstate=\"firing\"," + i + "})";
    case kHistoryCharts:
      break;
  }
  return "";
}

}  // namespace tavrin
