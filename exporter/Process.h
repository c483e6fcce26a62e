// Process.h -- the process_* series of the exporter's own /metrics, read by
// hand from /proc/self (prometheus-cpp 1.0.1 has no process collector).

#ifndef TAVRIN_EXPORTER_PROCESS_H
#define TAVRIN_EXPORTER_PROCESS_H

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace tavrin {

struct ProcessStat {
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // since the epoch
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// Reads the text of /proc/PID/stat given the boot time (btime of /proc/stat),
// the clock ticks per second and the page size. False when it cannot.
bool ParseProcStat(const std::string& stat, double boot_time, long ticks, long page_size,
                   ProcessStat* out);

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds of this process.
std::vector<prometheus::MetricFamily> ProcessMetrics();

}  // namespace tavrin

#endif
