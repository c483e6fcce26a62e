// HttpStoreReader.h -- the desk's reads of the store over HTTP: a few
// HttpClients, each keeping one connection to the store, and a bounded
// queue of reads waiting for a free one.
//
// A request is GET of --web.query-url's path followed by the query API's
// path (StoreApiPath) and the read's query string; the store's credentials
// come from their files at every read (Credentials.h). Answers are bounded
// in time and size by the clients.

#ifndef TAVRIN_EXPORTER_HTTP_STORE_READER_H
#define TAVRIN_EXPORTER_HTTP_STORE_READER_H

#include <libwebsockets.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/Credentials.h"
#include "net/HttpClient.h"
#include "desk/StoreReader.h"

namespace tavrin {

struct StoreOptions {
  std::string url;  // --web.query-url; empty: the desk is off
  std::string ca_file;
  Credentials credentials;
};

// The time one read may take, connecting to the answer's last byte.
constexpr double kStoreTimeout = 10;
// The largest answer read: a fleet column of 100 000 appliances is about
// 20 MB, an appliance's alerts over 7 days at 60 s well under 1 MB.
constexpr size_t kMaxStoreAnswer = 32 << 20;
// Reads at once (connections to the store), and reads waiting beyond them.
constexpr size_t kStoreConnections = 3;
constexpr size_t kMaxWaitingReads = 256;

// Checks the flags at start: the URL (http or https, no query, no user
// info), the CA file, the credentials.
bool CheckStoreOptions(const StoreOptions& options, std::string* err);

class HttpStoreReader : public StoreReader {
 public:
  // On the running loop (g_loop).
  explicit HttpStoreReader(const StoreOptions& options);
  ~HttpStoreReader() override;

  uint64_t Read(const StoreRequest& request, std::function<void(const StoreReply&)> done) override;
  void Cancel(uint64_t id) override;

 private:
  struct Pending {
    uint64_t id;
    StoreRequest request;
    std::function<void(const StoreReply&)> done;
  };
  struct Slot {
    std::unique_ptr<HttpClient> client;
    uint64_t id = 0;  // the read in flight, 0 when free
    double started = 0;
  };
  struct Timer {
    lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
    HttpStoreReader* self;
  };

  void Next();
  void Send(Slot* slot, Pending pending);
  // A read that fails before it is sent is told from a later pass, too.
  void FailLater(Pending pending, const std::string& why, const std::string& kind);
  static void OnFailed(lws_sorted_usec_list_t* sul);

  StoreOptions options_;
  std::string base_;  // the URL's path, without its final '/'
  std::vector<Slot> slots_;
  std::deque<Pending> waiting_;
  std::deque<std::pair<Pending, StoreReply>> failed_;
  Timer failed_timer_{};
  uint64_t next_id_ = 1;
};

}  // namespace tavrin

#endif
