// Pusher.h -- push mode: one appliance probed on a schedule, its series sent
// out by Prometheus remote write.
//
// On the loop, a timer starts a probe of --push.target every interval,
// exactly as /probe does; when it ends, its series (the same families
// /probe answers, stamped with the probe's start on the wall clock, with
// job and instance) go into the backlog as one compressed WriteRequest,
// and the backlog is posted one request at a time (PushSender, on the same
// loop; it never waits for the network). The pusher's own series are on
// /metrics.

#ifndef TAVRIN_EXPORTER_PUSHER_H
#define TAVRIN_EXPORTER_PUSHER_H

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin {

struct PushOptions {
  std::string url;  // empty: no push
  std::string target = "127.0.0.1:7081";
  int64_t interval_ms = 60000;
  std::string job = "tavrin";
  std::string instance;  // the host's name when empty
  int64_t backlog_ms = 24 * 3600 * 1000LL;
  std::string ca_file;
  std::string basic_auth_user;
  std::string basic_auth_password_file;
  std::string bearer_token_file;
};

// Checks the options before the loop starts; says why they cannot work.
bool CheckPushOptions(const PushOptions& options, std::string* err);

// The host's name, the default instance.
std::string HostName();

// Push mode on the running loop (g_loop), owned by the loop.
class Pusher {
 public:
  // Starts pushing; probe_timeout bounds each probe (--probe.timeout).
  static std::unique_ptr<Pusher> Start(const PushOptions& options, double probe_timeout);
  // Stops the timer, drops the probe in flight and the backlog, and gives
  // up a request in flight.
  virtual ~Pusher() = default;

 protected:
  Pusher() = default;
};

}  // namespace tavrin

#endif
