// SysStats.h -- the shell runner, the statistics collector and its probes.
// Runs on the collector thread (and the main thread in on-demand mode);
// nothing here calls libwebsockets.
//
// A probe is a thin runner around a pure parser: the named probe (cmdPing,
// cmdNC, cmdDisk, cmdCPU) builds its command line, runs it and stores one
// member of the caller's object; the parsers below read the command output
// and can be tested without a shell.

#ifndef MONITOR_SYSSTATS_H_
#define MONITOR_SYSSTATS_H_

#include <picojson.h>
#include <stddef.h>

#include <string>

#include "CCommon.h"

// --- the shell runner ---------------------------------------------------------

/// The most of a command's standard output that is kept: its last 1 MiB. The
/// parsers read the summaries at the end, and a runaway command must not
/// take the daemon's memory with it.
const size_t kMaxCommandOutput = 1 << 20;

/// The end of a stream that may be longer than memory should hold. Keeps at
/// most limit bytes; once anything was cut, the kept text starts with the
/// first whole line (unless one line fills it all). Holds at most about
/// twice limit while appending.
class OutputTail {
 public:
  explicit OutputTail(size_t limit) : limit_(limit) {}
  void Append(const char* data, size_t n);
  /// The kept text; the tail is empty afterwards.
  std::string Take();

 private:
  size_t limit_;
  // The last limit_ bytes at least, and once cut one byte more: whether the
  // kept window starts a line depends on the byte before it.
  std::string kept_;
  bool cut_ = false;
};

/// What runShellCommand brings back.
struct ShellResult {
  std::string output;  ///< Standard output (its OutputTail); "" when given up.
  bool ended = true;   ///< False when the command was given up at its limit.
};

/// No time limit: the command runs until it ends.
const int kNoTimeLimit = -1;

/// Runs command through /bin/sh and reads its standard output (bounded as
/// OutputTail does, kMaxCommandOutput); standard error is not captured and
/// the exit status is ignored. With a limit the command runs in a process
/// group of its own (without, in ours, as popen runs it); when the shell has
/// not ended limitMs after the start, the whole process group is killed
/// (SIGKILL) and the shell reaped: ended is false and output empty, whatever
/// had been printed. "" when the shell cannot be started.
ShellResult runShellCommand(const std::string& command, int limitMs);

/// Runs command without a time limit and returns its standard output (its
/// last kMaxCommandOutput bytes), the last line too when it has no line feed.
/// "" when the shell cannot be started. The on-demand mode's runner.
std::string execShellCommand(std::string command);

/// Runs command without a time limit and returns the last line of its
/// standard output, whole and without its line feed; "" when it printed
/// nothing.
std::string getShellCommand(std::string command);

/// The last line of output without its line feed, as getShellCommand gives it.
std::string lastLine(const std::string& output);

/// How long any one command of the collector may run: 15 s. Every command
/// of the collector's start-up and passes runs under g_commandTimeLimitMs.
const int kCommandTimeLimitMs = 15 * 1000;
/// The limit the collector's commands run under, kCommandTimeLimitMs. Only
/// test programs lower it, before the collector starts; vigild has no way to
/// change it.
extern int g_commandTimeLimitMs;

// --- probes -----------------------------------------------------------------
// Each probe replaces the member key of *out. The failure value is the number -1.
// A command given up at the time limit counts as one that printed nothing;
// the first time in a row that a command is given up, and the first time it
// ends in time again, is logged.

/// The public host pinged for the "internet" member of every network pass.
extern const char kInternetHost[];

/// Pings host four times and stores {"Avg","Loss","Max","Min"} under key;
/// true when ping printed anything. An empty host, a host that ping would not
/// take as a plain name or address (see isSafeHost), or one whose ping prints
/// nothing (unresolvable name) logs "Ping Failed for Host <host>", stores -1
/// and returns false. A host that does not answer is no failure: Loss 100.
bool cmdPing(std::string host, std::string key, picojson::object* out);

/// Tests whether host accepts TCP connections on port; stores and returns
/// the verdict as a boolean. Never stores -1. A host that isSafeHost refuses
/// is false without running anything.
bool cmdNC(std::string key, std::string host, int port, picojson::object* out);

/// Stores {"Free","Used"} of /dev/sda1 in GiB under key, or -1 when host is
/// not "localhost" or df reports nothing usable. Always returns true.
bool cmdDisk(std::string host, std::string key, picojson::object* out);

/// Stores {"Uptime","Cores"} plus the load averages and task counts of top
/// under key; the seven top figures only when top's output reads as exactly
/// seven of them, and -1 when top printed nothing or any of the three
/// commands was given up. Always returns true.
bool cmdCPU(std::string key, picojson::object* out);

// --- parsers of command output (pure) -----------------------------------------

/// True when host holds only letters, digits, '.', '-', '_' and ':' and does
/// not start with '-': a name or address that reaches the shell and ping as
/// exactly one plain argument.
bool isSafeHost(const std::string& host);

/// What ping -q reports. Times stay 0 when no rtt line was printed.
struct PingTimes {
  double loss = 0;
  double min = 0;
  double avg = 0;
  double max = 0;
};
/// Reads the "N% packet loss" figure and the "rtt min/avg/max/mdev = a/b/c/d"
/// line of ping -q's output. A cut-off rtt line gives only the times it holds.
PingTimes parsePingOutput(const std::string& output);

struct DiskUsage {
  double used = 0;
  double free = 0;
};
/// Reads "USED AVAIL" (e.g. "3G 25G") as printed by the df pipeline; false
/// when it holds fewer than two figures.
bool parseDiskOutput(const std::string& output, DiskUsage* disk);

struct LoadFigures {
  double avg1 = 0, avg5 = 0, avg15 = 0;
  double total = 0, running = 0, sleeping = 0, zombie = 0;
};
/// Reads "avg1 avg5 avg15 total running sleeping zombie" as printed by the
/// top pipeline, the averages with a decimal point or a decimal comma; false
/// unless there are exactly seven figures.
bool parseLoadOutput(const std::string& output, LoadFigures* load);

/// The values stored by the probes, with the member names clients read.
picojson::value pingValue(const PingTimes& times);
picojson::value diskValue(const DiskUsage& disk);
/// load may be null: then only "Uptime" and "Cores" are present.
picojson::value cpuValue(double uptime, double cores, const LoadFigures* load);

// --- the collector ------------------------------------------------------------

/// The categories a request may name: "network", "system", "services".
struct Categories {
  bool network = false;
  bool system = false;
  bool services = false;
};
/// Sets the flag of each comma-separated word of request that names a
/// category exactly (case and blanks count); other words are ignored.
void addCategories(const std::string& request, Categories* wanted);

/// Looks up the neighbour whose hardware address, as bare upper-case hex
/// digits, contains serial, in arp -an; the address of the last one arp lists,
/// or "". A serial that is empty or holds anything but letters and digits finds
/// nothing and runs nothing.
std::string lookupHubstationByArp(const std::string& serial);

/// What the collector keeps between passes.
struct CollectorState {
  std::string gateway;     ///< Next hop of the default route at start-up, or "".
  std::string serial;      ///< MASTER of /etc/tavrin.conf, at most 13 characters.
  std::string hubstation;  ///< Address pinged as "hubstation"; resolved anew per network pass.
  std::string remembered;  ///< The address found at start-up, or ""; never changes.
};

/// The collector's start-up: logs "Thread SysStats started", reads the
/// gateway, the serial and the Hubstation address (the configured MASTERIP,
/// else the ARP look-up), and logs which source was used.
CollectorState startCollector();

/// Sets state->hubstation from MASTERIP, else the ARP look-up, else the
/// address remembered from start-up, logging each step.
void resolveHubstation(CollectorState* state);

/// One pass of the collector without its pause: drains every request for
/// "SysStats", measures the categories they name and emits one reply to
/// "Router" (complete when all three were measured). The services values
/// go into the document as valid UTF-8 (CCommon::ValidUtf8). Returns false, emitting
/// nothing, when no request named a category.
bool runCollectorPass(threadargs* args, CollectorState* state);

/// The statistics collector thread. arg is the threadargs record. Never returns.
void* thread_SysStats(void* arg);

#endif  // MONITOR_SYSSTATS_H_
