// Desk.h -- the support desk: the fleet page's and the appliance page's
// data, read from the central store (--web.query-url) and shaped here.
//
//   /fleet.json?q=TEXT&state=NAME&page=N   counts by condition and one page
//                                          of the fleet table, worst first
//   /appliance.json?instance=NAME&range=1h|24h|7d
//                                          one appliance: latest values,
//                                          state, graphs, alert times
//   /appliance-live.json?instance=NAME     whether the exporter reaches the
//                                          appliance, for a link to its live
//                                          dashboard
//
// The fleet table is one snapshot shared by every viewer: refreshed with a
// fixed set of queries (one per column, whatever the fleet's size) at start,
// every kFleetRefreshSeconds while anybody looks and every
// kFleetIdleRefreshSeconds while nobody does. Pages are cut from it in
// memory. A viewer who comes when the table is older than
// kFleetServeSeconds gets it at once all the same, marked "refreshing" with
// its time, while the fresh one is read (at 10 000 appliances that takes the
// store a second or two); only before the first table (the exporter just
// started, or the store never answered) does the answer wait for the store. Every answer is JSON; a store
// that is down, slow or answers garbage is a state in it.
// Runs on the loop, owned by it; every answer is handed to done from the
// loop's next turn, never from inside ServeDesk.

#ifndef TAVRIN_EXPORTER_DESK_H
#define TAVRIN_EXPORTER_DESK_H

#include <libwebsockets.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desk/HttpStoreReader.h"
#include "web/Request.h"

namespace tavrin {

constexpr double kFleetRefreshSeconds = 15;
// A table older than this is served marked "refreshing", and a refresh starts.
constexpr double kFleetServeSeconds = 30;
// A viewer is there when the fleet was asked for within this time.
constexpr double kFleetViewerGoneSeconds = 60;
// While nobody looks: the store's second or two every ten minutes keeps the
// next viewer's first look at most this old.
constexpr double kFleetIdleRefreshSeconds = 600;
// Requests waiting for the store at once; one more gets 503.
constexpr size_t kMaxDeskWaiting = 256;
// The probe that decides whether the live dashboard's link is shown.
constexpr double kLiveProbeSeconds = 5;
constexpr double kLiveRememberSeconds = 60;

struct DeskAnswer {
  unsigned int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The desk's state on the loop (g_loop->desk).
class Desk {
 public:
  // After the context exists; the first refresh of the fleet is scheduled.
  static std::unique_ptr<Desk> Start(const StoreOptions& options);
  // Before the context goes: reads in flight are given up, nobody is told.
  virtual ~Desk();

 protected:
  Desk() = default;
};

// Whether --web.query-url was given.
bool DeskOn();
// The answer to a desk data request while the desk is off.
DeskAnswer DeskOffAnswer();
// Whether file (of the dashboard's folder) is a desk page, and the page that
// stands for both while the desk is off.
bool IsDeskPage(const std::string& file);
std::string DeskOffPage();

bool IsDeskData(const std::string& path);
// Answers path (the desk is on); done runs once, unless cancelled. Returns
// the id for CancelDesk.
uint64_t ServeDesk(const std::string& path, const QueryParams& params,
                   std::function<void(const DeskAnswer&)> done);
// The asker went away: done is not called.
void CancelDesk(uint64_t id);

}  // namespace tavrin

#endif
