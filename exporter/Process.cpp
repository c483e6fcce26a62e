// Process.cpp -- the exporter's process metrics from /proc/self.

#include "Process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrin {

bool ParseProcStat(const std::string& stat, double boot_time, long ticks, long page_size,
                   ProcessStat* out) {
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  size_t close = stat.rfind(')');
  // sysconf gives -1 when it fails, and the tick count divides below, so a non-positive value is
  // refused.
  if (close == std::string::npos || ticks <= 0) return false;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  // fields[0] is the state (field 3 of the file): utime is field 14, stime
  // 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) return false;
  // fields[0] is field 3, so field n sits at index n - 3. The size check of 22 makes field 24
  // (index 21) the last one that is sure to be there.
  auto number = [&](int field) { return strtod(fields[field - 3].c_str(), nullptr); };
  // utime and stime are in clock ticks. With 250 + 50 ticks at 100 per second, cpu_seconds is 3.
  out->cpu_seconds = (number(14) + number(15)) / ticks;
  // starttime is ticks since boot, so adding btime turns it into seconds since the epoch.
  out->start_time_seconds = boot_time + number(22) / ticks;
  out->virtual_bytes = number(23);
  // rss is counted in pages. 1000 pages of 4096 bytes make 4096000 bytes.
  out->resident_bytes = number(24) * page_size;
  return true;
}

namespace {

// A family with one unlabelled sample. The value goes into the counter or the gauge field to match
// the type.
prometheus::MetricFamily One(const char* name, const char* help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) metric.counter.value = value;
  else metric.gauge.value = value;
  family.metric.push_back(metric);
  return family;
}

// A file that cannot be opened gives an empty string. For /proc/self/stat this makes ParseProcStat
// fail, and the four series built from it are left out.
std::string Slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessMetrics() {
  std::vector<prometheus::MetricFamily> out;
  double boot = 0;
  std::istringstream stat(Slurp("/proc/stat"));
  for (std::string line; std::getline(stat, line);)
    if (line.compare(0, 6, "btime ") == 0) boot = strtod(line.c_str() + 6, nullptr);
  ProcessStat p;
  if (ParseProcStat(Slurp("/proc/self/stat"), boot, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), &p)) {
    using prometheus::MetricType;
    out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::Counter, p.cpu_seconds));
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                      MetricType::Gauge, p.resident_bytes));
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      MetricType::Gauge, p.virtual_bytes));
    out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      MetricType::Gauge, p.start_time_seconds));
  }
  int fds = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(dir))
      if (e->d_name[0] != '.') fds++;
    closedir(dir);
    out.push_back(One("process_open_fds", "Number of open file descriptors.",
                      prometheus::MetricType::Gauge, fds - 1));  // less the one reading it
  }
  struct rlimit limit;
  // The soft limit (rlim_cur) is reported, the one that bounds this process' own descriptors.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      prometheus::MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  return out;
}

}  // namespace tavrin
