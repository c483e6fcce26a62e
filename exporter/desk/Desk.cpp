// Desk.cpp -- the desk's data routes: the shared fleet snapshot and its
// refreshes, an appliance's reads, the live dashboard's reachability.

#include "desk/Desk.h"

#include <time.h>

#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "desk/Fleet.h"
#include "desk/History.h"
#include "desk/Json.h"
#include "Loop.h"
#include "probe/Metrics.h"
#include "probe/ProbeClient.h"
#include "desk/StoreReads.h"

namespace tavrin {

namespace {

const char kJson[] = "application/json; charset=utf-8";
constexpr double kMinRefreshGapSeconds = 5;
// Appliance pages being read from the store at once; one more gets 503.
constexpr size_t kMaxApplianceReads = 32;
constexpr size_t kMaxLiveRemembered = 256;

double WallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

using Done = std::function<void(const DeskAnswer&)>;

struct FleetWaiter {
  uint64_t id;
  FleetView view;
  Done done;
};

struct ApplianceRead {
  std::unique_ptr<ApplianceHistory> history;
  std::unique_ptr<ReadSet> reads;
  Done done;
};

// What a short probe of an appliance said, for the live dashboard's link.
struct LiveCheck {
  double at = 0;  // monotonic, when it ended
  bool ended = false;
  bool reachable = false;
  std::string why;
  std::vector<std::pair<uint64_t, Done>> waiting;
};

struct DeskState : Desk {
  ~DeskState() override;

  std::unique_ptr<StoreReader> reader;

  // The fleet snapshot, and the refresh that makes the next one.
  std::unique_ptr<FleetTable> table;
  double table_at = 0;       // monotonic: when its refresh ended
  double table_as_of = NAN;  // wall clock: when its queries looked at the store
  double table_seconds = 0;  // the slowest answer of its refresh
  StoreState state;          // the last refresh's outcome
  double state_at = NAN;     // wall clock
  std::unique_ptr<FleetTable> building;
  std::unique_ptr<ReadSet> refresh;
  double building_as_of = 0;
  std::vector<FleetWaiter> waiting;
  double last_viewed = -1e9;  // monotonic
  double next_tick = 0;       // monotonic: when the timer runs next
  double refresh_ended = -1e9;  // monotonic

  std::map<uint64_t, std::unique_ptr<ApplianceRead>> appliances;
  std::map<std::string, LiveCheck> live;
  uint64_t next_id = 1;
  // Every ask by its id, until its answer is handed over or it is cancelled.
  std::map<uint64_t, Done> asking;

  struct {
    lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
  } timer{};
};

// The loop's desk; null when the desk is off.
DeskState* TheDesk() { return g_loop ? static_cast<DeskState*>(g_loop->desk.get()) : nullptr; }

// Hands an ask its answer on the loop's next turn, unless it was cancelled
// meanwhile: never from inside ServeDesk, nor from inside a store read.
void Answer(uint64_t id, const DeskAnswer& answer) {
  Later([id, answer] {
    DeskState* d = TheDesk();
    auto it = d ? d->asking.find(id) : std::map<uint64_t, Done>::iterator();
    if (!d || it == d->asking.end()) return;
    Done done = std::move(it->second);
    d->asking.erase(it);
    done(answer);
  });
}

DeskAnswer Json(unsigned int status, const std::string& body) {
  DeskAnswer a;
  a.status = status;
  a.content_type = kJson;
  a.body = body;
  return a;
}

DeskAnswer Error(unsigned int status, const std::string& why) {
  return Json(status, "{\"error\":" + JsonString(why) + "}");
}

// The status of an answer that has no data because of the store.
unsigned int FailureStatus(const StoreState& s) { return s.state == "slow" ? 504 : 502; }

// --- the fleet --------------------------------------------------------------

std::string FleetJson(const FleetView& view) {
  const DeskState& d = *TheDesk();
  std::string out = "{\"as_of\":" + JsonNumber(d.table ? d.table_as_of : NAN) +
                    ",\"store\":" + d.state.Json() + ",\"store_at\":" + JsonNumber(d.state_at) +
                    ",\"store_seconds\":" + JsonNumber(d.table_seconds) +
                    ",\"queries\":" + std::to_string(kFleetColumns) +
                    ",\"refreshing\":" + (d.refresh ? "true" : "false") +
                    ",\"refresh_seconds\":" + JsonNumber(kFleetRefreshSeconds) + ",\"counts\":";
  if (!d.table) {
    return out + "null,\"left_out\":0,\"matched\":0,\"page\":0,\"pages\":1,\"page_size\":" +
           std::to_string(kFleetPageRows) + ",\"first\":0,\"rows\":[]}";
  }
  return out + d.table->CountsJson() + ",\"left_out\":" + std::to_string(d.table->left_out()) +
         "," + d.table->PageJson(view) + "}";
}

DeskAnswer FleetAnswer(const FleetView& view) {
  return Json(TheDesk()->table ? 200 : FailureStatus(TheDesk()->state), FleetJson(view));
}

void FinishRefresh(const StoreState& state) {
  DeskState& d = *TheDesk();
  OwnMetrics& m = g_loop->metrics;
  m.desk_refreshes.Add({{"outcome", state.ok() ? "success" : "failure"}}).Increment();
  d.table_seconds = d.refresh->slowest();
  if (state.ok()) {
    d.building->Finish();
    d.table = std::move(d.building);
    d.table_at = Now();
    d.table_as_of = d.building_as_of;
    m.desk_appliances.Set(static_cast<double>(d.table->size()));
  }
  d.building.reset();
  d.state = state;
  d.state_at = WallNow();
  d.refresh_ended = Now();
  // Inside the set's own end: it is not touched after this.
  d.refresh.reset();
  // The table before this one, and the answers read, are freed: give the
  // memory back rather than keep the high-water mark of a refresh.
  TrimHeap();
  std::vector<FleetWaiter> waiting;
  waiting.swap(d.waiting);
  for (FleetWaiter& w : waiting) w.done(FleetAnswer(w.view));
}

// Starts a refresh unless one is in flight. A viewer's request starts one
// only when the last ended over kMinRefreshGapSeconds ago, so that viewers
// of a store that fails at once cannot make the exporter ask it again and
// again; the timer's always does.
void StartRefresh(bool asked_by_viewer = false) {
  DeskState& d = *TheDesk();
  if (d.refresh) return;
  if (asked_by_viewer && Now() - d.refresh_ended < kMinRefreshGapSeconds) return;
  d.building = std::make_unique<FleetTable>();
  d.building_as_of = WallNow();
  d.refresh = std::make_unique<ReadSet>(d.reader.get());
  AddFleetReads(d.refresh.get(), d.building.get(), d.building_as_of);
  g_loop->metrics.store_reads.Increment(static_cast<double>(d.refresh->reads()));
  d.refresh->Start(FinishRefresh);
}

void OnTimer(lws_sorted_usec_list_t* sul);

void Schedule(DeskState& d, double seconds) {
  d.next_tick = Now() + seconds;
  lws_sul_cancel(&d.timer.sul);
  lws_sul_schedule(g_loop->context, 0, &d.timer.sul, OnTimer,
                   static_cast<lws_usec_t>(seconds * LWS_US_PER_SEC));
}

// Refreshes the table, and comes back soon while a viewer is there.
void OnTimer(lws_sorted_usec_list_t*) {
  DeskState& d = *TheDesk();
  StartRefresh();
  bool viewed = Now() - d.last_viewed < kFleetViewerGoneSeconds;
  Schedule(d, viewed ? kFleetRefreshSeconds : kFleetIdleRefreshSeconds);
}

bool ReadView(const QueryParams& params, FleetView* view, std::string* err) {
  if (const std::string* q = QueryParam(params, "q")) view->search = q->substr(0, kMaxSearchBytes);
  if (const std::string* state = QueryParam(params, "state")) {
    if (!state->empty() && *state != "healthy" && !ConditionOfName(*state)) {
      *err = "state must be healthy, unreachable, music_down, losing_packets, disk_nearly_full or "
             "alerts_firing";
      return false;
    }
    view->state = *state;
  }
  if (const std::string* page = QueryParam(params, "page")) {
    if (page->empty() || page->size() > 6 ||
        page->find_first_not_of("0123456789") != std::string::npos) {
      *err = "page must be a number";
      return false;
    }
    view->page = static_cast<size_t>(std::stoul(*page));
  }
  return true;
}

void ServeFleet(const QueryParams& params, uint64_t id, Done done) {
  DeskState& d = *TheDesk();
  FleetView view;
  std::string err;
  if (!ReadView(params, &view, &err)) {
    done(Error(400, err));
    return;
  }
  d.last_viewed = Now();
  // The first viewer in a while: the idle wait is cut short.
  if (d.next_tick > Now() + kFleetRefreshSeconds) Schedule(d, kFleetRefreshSeconds);
  if (d.table) {
    if (Now() - d.table_at > kFleetServeSeconds) StartRefresh(true);
    done(FleetAnswer(view));
    return;
  }
  if (!d.refresh && Now() - d.refresh_ended < kMinRefreshGapSeconds) {
    // No table, and the store failed a moment ago: that is the answer.
    done(FleetAnswer(view));
    return;
  }
  if (d.waiting.size() >= kMaxDeskWaiting) {
    done(Error(503, "too many requests wait for the store"));
    return;
  }
  d.waiting.push_back({id, view, std::move(done)});
  StartRefresh(true);
}

// --- one appliance ----------------------------------------------------------

bool ReadInstance(const QueryParams& params, std::string* instance, std::string* err) {
  const std::string* i = QueryParam(params, "instance");
  if (!i || i->empty()) {
    *err = "instance parameter is missing";
    return false;
  }
  if (i->size() > kMaxInstanceBytes) {
    *err = "instance is longer than " + std::to_string(kMaxInstanceBytes) + " bytes";
    return false;
  }
  if (ValidUtf8(*i) != *i) {
    *err = "instance is not UTF-8";
    return false;
  }
  *instance = *i;
  return true;
}

void ServeAppliance(const QueryParams& params, uint64_t id, Done done) {
  DeskState& d = *TheDesk();
  std::string instance, err;
  if (!ReadInstance(params, &instance, &err)) {
    done(Error(400, err));
    return;
  }
  const HistoryRange* range = &DefaultHistoryRange();
  if (const std::string* r = QueryParam(params, "range")) {
    range = FindHistoryRange(*r);
    if (!range) {
      done(Error(400, "range must be 1h, 24h or 7d"));
      return;
    }
  }
  if (d.appliances.size() >= kMaxApplianceReads) {
    done(Error(503, "too many appliance pages are being read from the store"));
    return;
  }
  double now = WallNow();
  auto read = std::make_unique<ApplianceRead>();
  read->history = std::make_unique<ApplianceHistory>(instance, *range, now);
  read->reads = std::make_unique<ReadSet>(d.reader.get());
  read->done = std::move(done);
  AddHistoryReads(read->reads.get(), read->history.get(), now);
  ReadSet* reads = read->reads.get();
  d.appliances[id] = std::move(read);
  g_loop->metrics.store_reads.Increment(static_cast<double>(reads->reads()));
  reads->Start([id](const StoreState& state) {
    auto it = TheDesk()->appliances.find(id);
    std::unique_ptr<ApplianceRead> r = std::move(it->second);
    TheDesk()->appliances.erase(it);
    std::string more = ",\"store\":" + state.Json() +
                       ",\"store_seconds\":" + JsonNumber(r->reads->slowest()) +
                       ",\"queries\":" + std::to_string(r->reads->reads());
    Done done = std::move(r->done);
    if (state.ok()) {
      done(Json(200, r->history->Json(more)));
    } else {
      done(Json(FailureStatus(state), "{\"instance\":" + JsonString(r->history->instance()) + more + "}"));
    }
    // r, and with it the set whose end this is, goes here.
  });
}

// --- the live dashboard's link ----------------------------------------------

std::string LiveJson(const std::string& instance, const LiveCheck& c) {
  return "{\"instance\":" + JsonString(instance) + ",\"reachable\":" +
         (c.reachable ? "true" : "false") + ",\"why\":" + JsonString(c.why) + "}";
}

// The last of a probe's debug lines, without its time stamp: why it failed.
std::string LastLine(const std::string& debug) {
  std::string lines = debug;
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  std::string line = lines.substr(lines.rfind('\n') + 1);
  line.erase(0, line.find_first_not_of(' '));
  size_t space = line.find("s ");
  return line.size() > 1 && line[0] == '+' && space != std::string::npos ? line.substr(space + 2)
                                                                         : line;
}

void LiveEnded(const std::string& instance, const Probe& p) {
  if (!TheDesk()) return;
  auto it = TheDesk()->live.find(instance);
  if (it == TheDesk()->live.end()) return;
  LiveCheck& c = it->second;
  c.ended = true;
  c.at = Now();
  c.reachable = p.session.success();
  c.why = c.reachable ? "" : p.refused ? p.refusal : LastLine(p.session.debug());
  auto waiting = std::move(c.waiting);
  c.waiting.clear();
  DeskAnswer answer = Json(200, LiveJson(instance, c));
  for (auto& w : waiting) w.second(answer);
}

void ServeLive(const QueryParams& params, uint64_t id, Done done) {
  DeskState& d = *TheDesk();
  std::string instance, err;
  if (!ReadInstance(params, &instance, &err)) {
    done(Error(400, err));
    return;
  }
  Target target;
  if (!ParseTarget(instance, &target, &err)) {
    LiveCheck no;
    no.why = "the name is not an address the exporter could connect to (" + err + ")";
    done(Json(200, LiveJson(instance, no)));
    return;
  }
  auto it = d.live.find(instance);
  if (it != d.live.end() && it->second.ended && Now() - it->second.at > kLiveRememberSeconds) {
    d.live.erase(it);
    it = d.live.end();
  }
  if (it != d.live.end() && it->second.ended) {
    done(Json(200, LiveJson(instance, it->second)));
    return;
  }
  if (it != d.live.end()) {
    it->second.waiting.emplace_back(id, std::move(done));
    return;
  }
  if (d.live.size() >= kMaxLiveRemembered) {
    // Forget the checks that ended; those in flight stay.
    for (auto l = d.live.begin(); l != d.live.end();) l = l->second.ended ? d.live.erase(l) : ++l;
    if (d.live.size() >= kMaxLiveRemembered) {
      done(Error(503, "too many appliances are being probed for their live dashboards"));
      return;
    }
  }
  d.live[instance].waiting.emplace_back(id, std::move(done));
  g_loop->probes->Start(target, instance, kLiveProbeSeconds,
                        [instance](const Probe& p) { LiveEnded(instance, p); });
}

}  // namespace

bool DeskOn() { return TheDesk() != nullptr; }

bool IsDeskPage(const std::string& file) { return file == "fleet.html" || file == "appliance.html"; }

std::string DeskOffPage() {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Support desk: off</title></head>\n<body>\n<h1>The support desk is off</h1>\n"
         "<p>This exporter was started without <code>--web.query-url</code>, so it has no store "
         "to read the fleet from.</p>\n<p>Start it beside the central store with "
         "<code>--web.query-url=http://127.0.0.1:8428</code> (the query API of VictoriaMetrics "
         "or Prometheus; <code>https://</code> with <code>--web.query-ca-file</code>, and "
         "<code>--web.query-basic-auth-user</code> with "
         "<code>--web.query-basic-auth-password-file</code>, or "
         "<code>--web.query-bearer-token-file</code>, where the store needs a password). "
         "Then <a href=\"/fleet\">/fleet</a> lists every appliance the store knows.</p>\n"
         "<p>The live dashboard of one appliance needs no store: <a href=\"/\">/</a>.</p>\n"
         "</body></html>\n";
}

bool IsDeskData(const std::string& path) {
  return path == "/fleet.json" || path == "/appliance.json" || path == "/appliance-live.json";
}

DeskAnswer DeskOffAnswer() {
  return Error(503, "the support desk is off: start the exporter with --web.query-url");
}

uint64_t ServeDesk(const std::string& path, const QueryParams& params, Done done) {
  DeskState& d = *TheDesk();
  uint64_t id = d.next_id++;
  d.asking[id] = std::move(done);
  Done answer = [id](const DeskAnswer& a) { Answer(id, a); };
  if (path == "/fleet.json") {
    ServeFleet(params, id, answer);
  } else if (path == "/appliance.json") {
    ServeAppliance(params, id, answer);
  } else {
    ServeLive(params, id, answer);
  }
  return id;
}

void CancelDesk(uint64_t id) {
  if (!TheDesk() || !id) return;
  DeskState& d = *TheDesk();
  d.asking.erase(id);
  for (auto it = d.waiting.begin(); it != d.waiting.end(); ++it) {
    if (it->id == id) {
      d.waiting.erase(it);
      return;
    }
  }
  // Its reads are given up with it.
  if (d.appliances.erase(id)) return;
  for (auto& l : d.live) {
    auto& w = l.second.waiting;
    for (auto it = w.begin(); it != w.end(); ++it) {
      if (it->first == id) {
        w.erase(it);
        return;
      }
    }
  }
}

std::unique_ptr<Desk> Desk::Start(const StoreOptions& options) {
  auto d = std::make_unique<DeskState>();
  d->reader = std::make_unique<HttpStoreReader>(options);
  // The first table, before anybody asks.
  Schedule(*d, 0);
  return d;
}

Desk::~Desk() = default;

DeskState::~DeskState() {
  lws_sul_cancel(&timer.sul);
  // Reads in flight are given up before the reader goes.
  appliances.clear();
  refresh.reset();
}

}  // namespace tavrin
