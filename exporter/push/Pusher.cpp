// Pusher.cpp -- the push schedule and the sending, on the loop.

#include "push/Pusher.h"

#include <libwebsockets.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "push/Backlog.h"
#include "Loop.h"
#include "probe/Metrics.h"
#include "probe/ProbeClient.h"
#include "push/PushSender.h"
#include "push/RemoteWrite.h"

namespace tavrin {

namespace {

// A request carries at most this many probes of the backlog (about 30
// samples each, as many as Prometheus' own queue sends at once) and at
// most this many compressed bytes.
constexpr size_t kMaxProbesPerRequest = 20;
constexpr size_t kMaxRequestBytes = 256 * 1024;
constexpr double kFirstBackoff = 1;
// The longest wait before another try, a receiver's Retry-After included.
constexpr double kMaxBackoff = 300;
// The back-off doubles up to this many intervals (within kMaxBackoff): an
// appliance whose receiver comes back after a long outage is heard again
// within two intervals, not minutes later, and while the receiver is down a
// fleet's tries (drawn between half the back-off and all of it) come no
// faster than its pushes would.
constexpr double kBackoffIntervals = 2;
// Between two requests of a backlog's catch-up: 0.5 to 1.5 times this, so a
// fleet whose receiver comes back reaches it at a bounded, spread rate.
constexpr double kCatchUpPace = 1;

int64_t WallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class PushSchedule;

struct PushTimer {
  lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
  PushSchedule* self;
};

// The schedule, the backlog, the sender and the pusher's own series.
class PushSchedule : public Pusher {
 public:
  PushSchedule(const PushOptions& options, double probe_timeout)
      : context_(g_loop->context),
        options_(options),
        backlog_(static_cast<size_t>(std::max<int64_t>(1, options.backlog_ms / options.interval_ms)),
                 kMaxProbesPerRequest, kMaxRequestBytes),
        registry_(g_loop->metrics.registry),
        probes_(prometheus::BuildCounter()
                    .Name("tavrin_exporter_push_probes_total")
                    .Help("Probes made for push mode.")
                    .Register(registry_)
                    .Add({})),
        samples_sent_(prometheus::BuildCounter()
                          .Name("tavrin_exporter_push_samples_total")
                          .Help("Samples the receiver accepted.")
                          .Register(registry_)
                          .Add({})),
        dropped_(prometheus::BuildCounter()
                     .Name("tavrin_exporter_push_samples_dropped_total")
                     .Help("Samples never sent, by reason: refused by the receiver (4xx), or the "
                           "oldest dropped from a full backlog.")
                     .Register(registry_)),
        dropped_refused_(dropped_.Add({{"reason", "refused"}})),
        dropped_full_(dropped_.Add({{"reason", "backlog_full"}})),
        requests_(prometheus::BuildCounter()
                      .Name("tavrin_exporter_push_requests_total")
                      .Help("Remote-write requests by outcome: success, retry (no answer, 5xx, "
                            "429), refused (any other 4xx).")
                      .Register(registry_)),
        requests_success_(requests_.Add({{"outcome", "success"}})),
        requests_retry_(requests_.Add({{"outcome", "retry"}})),
        requests_refused_(requests_.Add({{"outcome", "refused"}})),
        retry_after_(prometheus::BuildCounter()
                         .Name("tavrin_exporter_push_retry_after_total")
                         .Help("Answers 429 or 503 with Retry-After: a valid one was waited for "
                               "(never beyond the back-off's cap), an invalid one ignored.")
                         .Register(registry_)),
        retry_after_valid_(retry_after_.Add({{"value", "valid"}})),
        retry_after_invalid_(retry_after_.Add({{"value", "invalid"}})),
        connections_(prometheus::BuildCounter()
                         .Name("tavrin_exporter_push_connections_total")
                         .Help("Connections opened to the receiver (one is kept across pushes).")
                         .Register(registry_)
                         .Add({})),
        tls_resumed_(prometheus::BuildCounter()
                         .Name("tavrin_exporter_push_tls_resumptions_total")
                         .Help("Of the connections opened, those that resumed the TLS session of "
                               "an earlier one.")
                         .Register(registry_)
                         .Add({})),
        resent_(prometheus::BuildCounter()
                    .Name("tavrin_exporter_push_resent_total")
                    .Help("Requests sent again on a new connection because the receiver had "
                          "closed the kept one before answering.")
                    .Register(registry_)
                    .Add({})),
        backlog_probes_(prometheus::BuildGauge()
                            .Name("tavrin_exporter_push_backlog_probes")
                            .Help("Probes waiting to be sent.")
                            .Register(registry_)
                            .Add({})),
        backlog_bytes_(prometheus::BuildGauge()
                           .Name("tavrin_exporter_push_backlog_bytes")
                           .Help("Compressed bytes of the probes waiting to be sent.")
                           .Register(registry_)
                           .Add({})),
        last_success_(prometheus::BuildGauge()
                          .Name("tavrin_exporter_push_last_success_timestamp_seconds")
                          .Help("When the receiver last accepted a request (0: never).")
                          .Register(registry_)
                          .Add({})) {
    std::string err;
    ParseTarget(options.target, &target_, &err);  // checked by CheckPushOptions
    if (options_.instance.empty()) options_.instance = HostName();
    labels_ = {{"instance", options_.instance}, {"job", options_.job}};
    double interval = options.interval_ms / 1000.0;
    // As a scrape's time-out: never beyond the interval, so probes never
    // pile up behind a silent appliance.
    timeout_ = std::min(ProbeTimeout(nullptr, probe_timeout), interval);
    backoff_cap_ = std::clamp(kBackoffIntervals * interval, kFirstBackoff, kMaxBackoff);
    PushSenderConfig config;
    config.url = options.url;
    config.ca_file = options.ca_file;
    config.basic_auth_user = options.basic_auth_user;
    config.basic_auth_password_file = options.basic_auth_password_file;
    config.bearer_token_file = options.bearer_token_file;
    config.user_agent = std::string("tavrin-exporter/") + kVersion;
    config.timeout = std::min(30.0, std::max(5.0, interval));
    sender_ = std::make_unique<PushSender>(config);
    timer_.self = wait_timer_.self = this;
  }

  void Begin() {
    fprintf(stderr, "tavrin-exporter: pushing %s every %gs to %s as job=\"%s\", instance=\"%s\"\n",
            options_.target.c_str(), options_.interval_ms / 1000.0, options_.url.c_str(),
            options_.job.c_str(), options_.instance.c_str());
    next_ = Now();
    lws_sul_schedule(context_, 0, &timer_.sul, OnTimer, 1);
  }

  ~PushSchedule() override {
    lws_sul_cancel(&timer_.sul);
    lws_sul_cancel(&wait_timer_.sul);
    for (uint64_t id : in_flight_) g_loop->probes->Cancel(id, "the exporter is stopping");
    in_flight_.clear();
    // A request in flight is given up where it is.
    sender_.reset();
  }

 private:
  enum WaitFor { kNone, kBackoff, kPace };

  static void OnTimer(lws_sorted_usec_list_t* sul);
  static void OnWaitOver(lws_sorted_usec_list_t* sul);

  void Tick() {
    int64_t stamp = WallMs();
    probes_.Increment();
    in_flight_.insert(g_loop->probes->Start(target_, options_.target, timeout_,
                                            [this, stamp](const Probe& p) {
                                              in_flight_.erase(p.id);
                                              Ended(p, stamp);
                                            }));
    // The next start is on the grid from the first one, so the samples
    // stay an interval apart; missed slots are skipped.
    double interval = options_.interval_ms / 1000.0, now = Now();
    next_ += interval;
    if (next_ < now) next_ = now + interval - std::fmod(now - next_, interval);
    lws_sul_schedule(context_, 0, &timer_.sul, OnTimer,
                     static_cast<lws_usec_t>((next_ - now) * LWS_US_PER_SEC));
  }

  void Ended(const Probe& p, int64_t stamp) {
    bool success = !p.refused && p.session.success();
    std::vector<prometheus::MetricFamily> families =
        ProbeFamilies(success, p.session.duration(), success ? &p.session.document() : nullptr);
    std::vector<SeriesSample> series = ToSeries(families, labels_, stamp);
    BacklogEntry entry;
    entry.timestamp_ms = stamp;
    entry.samples = series.size();
    entry.request = Compress(EncodeWriteRequest(series));
    size_t dropped = backlog_.Add(std::move(entry));
    if (dropped) {
      dropped_full_.Increment(static_cast<double>(dropped));
      if (!full_logged_)
        fprintf(stderr, "tavrin-exporter: push backlog full (%zu probes): dropping the oldest\n",
                backlog_.size());
      full_logged_ = true;
    } else if (backlog_.size() <= 1) {
      full_logged_ = false;
    }
    UpdateGauges();
    Send();
    // Between pushes the exporter idles for most of an interval: what the
    // request, its TLS records and the answer took goes back.
    if (!sender_->busy()) TrimHeap();
  }

  void UpdateGauges() {
    backlog_probes_.Set(static_cast<double>(backlog_.size()));
    backlog_bytes_.Set(static_cast<double>(backlog_.bytes()));
  }

  // One line per new reason, not one per retry.
  void LogFailure(const std::string& kind, const std::string& why) {
    if (kind == last_reason_) return;
    last_reason_ = kind;
    fprintf(stderr, "tavrin-exporter: push to %s failed: %s\n", options_.url.c_str(), why.c_str());
  }

  // Sends the next batch of the backlog, unless a request is in flight or a
  // failed one waits for its next try. While the catch-up waits its pace,
  // only a fresh probe goes: the pace holds back the old ones, never the
  // steady flow.
  void Send() {
    if (!sender_ || sender_->busy() || wait_ == kBackoff) return;
    if (wait_ == kPace && !backlog_.fresh()) return;
    Batch batch;
    if (!backlog_.Next(&batch)) return;
    std::string body;
    if (batch.requests.size() == 1) {
      body = batch.requests[0];
    } else {
      // WriteRequests laid end to end are one WriteRequest holding every
      // series of them (a repeated field is merged by concatenation).
      std::string joined, one;
      for (const std::string& r : batch.requests)
        if (Uncompress(r, &one)) joined += one;
      body = Compress(joined);
    }
    sender_->Post(body, [this, batch](const PostResult& r) { Sent(batch, r); });
  }

  void Sent(const Batch& batch, const PostResult& r) {
    CountConnections();
    if (r.outcome == PostResult::kSuccess) {
      samples_sent_.Increment(static_cast<double>(backlog_.Remove(batch)));
      requests_success_.Increment();
      last_success_.Set(WallMs() / 1000.0);
      if (!last_reason_.empty())
        fprintf(stderr, "tavrin-exporter: push to %s works again\n", options_.url.c_str());
      last_reason_.clear();
      backoff_ = 0;
      // More waiting: the catch-up goes at its pace, not as fast as the
      // receiver answers (a fresh probe sent meanwhile leaves the pace as
      // it was).
      if (backlog_.size() > 0 && wait_ == kNone) Wait(kPace, kCatchUpPace * Uniform(0.5, 1.5));
    } else if (r.outcome == PostResult::kRefused) {
      dropped_refused_.Increment(static_cast<double>(backlog_.Remove(batch)));
      requests_refused_.Increment();
      LogFailure(r.kind, r.why + " (dropped)");
      backoff_ = 0;
    } else {
      requests_retry_.Increment();
      LogFailure(r.kind, r.why + " (will retry)");
      backoff_ = backoff_ == 0 ? kFirstBackoff : std::min(backoff_ * 2, backoff_cap_);
      // Anywhere from half the back-off to all of it: exporters that failed
      // in the same second do not try again in the same second.
      double wait = backoff_ * Uniform(0.5, 1.0);
      if (r.retry_after >= 0) {
        // As long as the receiver asked, and up to a tenth longer so that
        // a fleet told the same moment spreads; never beyond the cap.
        retry_after_valid_.Increment();
        wait = std::min(r.retry_after * Uniform(1.0, 1.1), kMaxBackoff);
      } else if (r.retry_after_ignored) {
        retry_after_invalid_.Increment();
      }
      Wait(kBackoff, wait);
    }
    UpdateGauges();
    Send();
    // Between pushes the exporter idles for most of an interval: what the
    // request, its TLS records and the answer took goes back.
    if (!sender_->busy()) TrimHeap();
  }

  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }

  void Wait(WaitFor what, double seconds) {
    wait_ = what;
    lws_sul_schedule(context_, 0, &wait_timer_.sul, OnWaitOver,
                     std::max<lws_usec_t>(1, static_cast<lws_usec_t>(seconds * LWS_US_PER_SEC)));
  }

  void CountConnections() {
    const HttpClientStats& now = sender_->stats();
    connections_.Increment(static_cast<double>(now.connections - counted_.connections));
    tls_resumed_.Increment(static_cast<double>(now.tls_resumed - counted_.tls_resumed));
    resent_.Increment(static_cast<double>(now.resent - counted_.resent));
    counted_ = now;
  }

  struct lws_context* context_;
  PushOptions options_;
  Target target_;
  Labels labels_;
  double timeout_ = 15;
  double next_ = 0;  // when the next probe starts, on Now()'s clock
  PushTimer timer_{};
  std::set<uint64_t> in_flight_;  // probes' ids
  bool full_logged_ = false;

  Backlog backlog_;
  std::unique_ptr<PushSender> sender_;
  PushTimer wait_timer_{};
  WaitFor wait_ = kNone;    // for the next try, or for the catch-up's pace
  HttpClientStats counted_;  // the client's figures already on /metrics
  double backoff_ = 0;  // seconds before the next try; 0 after a success
  double backoff_cap_ = kMaxBackoff;  // where the doubling stops
  std::mt19937 random_{std::random_device{}()};
  std::string last_reason_;  // the kind of the last failure

  prometheus::Registry& registry_;
  prometheus::Counter& probes_;
  prometheus::Counter& samples_sent_;
  prometheus::Family<prometheus::Counter>& dropped_;
  prometheus::Counter& dropped_refused_;
  prometheus::Counter& dropped_full_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Counter& requests_success_;
  prometheus::Counter& requests_retry_;
  prometheus::Counter& requests_refused_;
  prometheus::Family<prometheus::Counter>& retry_after_;
  prometheus::Counter& retry_after_valid_;
  prometheus::Counter& retry_after_invalid_;
  prometheus::Counter& connections_;
  prometheus::Counter& tls_resumed_;
  prometheus::Counter& resent_;
  prometheus::Gauge& backlog_probes_;
  prometheus::Gauge& backlog_bytes_;
  prometheus::Gauge& last_success_;
};

void PushSchedule::OnTimer(lws_sorted_usec_list_t* sul) {
  reinterpret_cast<PushTimer*>(sul)->self->Tick();
}

void PushSchedule::OnWaitOver(lws_sorted_usec_list_t* sul) {
  PushSchedule* p = reinterpret_cast<PushTimer*>(sul)->self;
  p->wait_ = PushSchedule::kNone;
  p->Send();
}

}  // namespace

bool CheckPushOptions(const PushOptions& options, std::string* err) {
  Target target;
  if (!ParseTarget(options.target, &target, err)) {
    *err = "--push.target: " + *err;
    return false;
  }
  // Label values travel as protobuf strings, which must be valid UTF-8.
  for (const std::string* label : {&options.job, &options.instance}) {
    if (ValidUtf8(*label) != *label) {
      *err = "--push.job and --push.instance must be valid UTF-8";
      return false;
    }
  }
  if (options.interval_ms < 100) {
    *err = "--push.interval must be at least 100ms";
    return false;
  }
  PushSenderConfig config;
  config.url = options.url;
  config.ca_file = options.ca_file;
  config.basic_auth_user = options.basic_auth_user;
  config.basic_auth_password_file = options.basic_auth_password_file;
  config.bearer_token_file = options.bearer_token_file;
  return PushSender::Check(config, err);
}

std::string HostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

std::unique_ptr<Pusher> Pusher::Start(const PushOptions& options, double probe_timeout) {
  auto p = std::make_unique<PushSchedule>(options, probe_timeout);
  p->Begin();
  return p;
}

}  // namespace tavrin
