// HttpStoreReader.cpp -- the store's query API over a few kept connections.

#include "desk/HttpStoreReader.h"

#include <utility>

#include "Loop.h"
#include "Server.h"

namespace tavrin {

namespace {

// Both CheckStoreOptions and every slot build their client from this one function, so the start-up
// check tests the same settings the reads will use.
HttpClientConfig ClientConfig(const StoreOptions& options) {
  HttpClientConfig c;
  c.url = options.url;
  c.ca_file = options.ca_file;
  c.user_agent = std::string("tavrin-exporter/") + kVersion;
  c.timeout = kStoreTimeout;
  c.max_body = kMaxStoreAnswer;
  c.what = "--web.query-url";
  return c;
}

// The client's kinds of failure as the desk tells them to a person.
std::string KindOf(const std::string& client_kind) {
  // Any kind not listed here, including ones the client may add later, is told as "unreachable".
  if (client_kind == "time-out") return "slow";
  if (client_kind == "bad answer") return "garbage";
  return "unreachable";
}

}  // namespace

// The steps run in order: the client's own check, then the URL's query and scheme, then the
// credentials; the first failure sets *err and stops the rest.
bool CheckStoreOptions(const StoreOptions& options, std::string* err) {
  HttpClientConfig client = ClientConfig(options);
  if (!HttpClient::Check(client, err)) return false;
  HttpUrl url;
  ParseHttpUrl(options.url, client.what, &url, err);
  // Send appends "?" and the read's parameters to this path, so a query already in the URL is
  // refused.
  if (url.path.find('?') != std::string::npos) {
    *err = "--web.query-url has a query; the desk writes its own";
    return false;
  }
  if (!options.ca_file.empty() && !url.tls) {
    *err = "--web.query-ca-file is for https:// URLs";
    return false;
  }
  // The "--web.query-" prefix is passed so the credentials' messages name this group of flags.
  return CheckCredentials(options.credentials, "--web.query-", err);
}

HttpStoreReader::HttpStoreReader(const StoreOptions& options) : options_(options) {
  // The static OnFailed reaches this reader only through this pointer in the timer.
  failed_timer_.self = this;
  slots_.resize(kStoreConnections);
  for (Slot& s : slots_) s.client = std::make_unique<HttpClient>(ClientConfig(options));
  // The final '/' is trimmed so paths join cleanly, e.g. path "/prom/" becomes "/prom", giving
  // "/prom/api/v1/query"; a path of "/" becomes "".
  base_ = slots_[0].client->url().path;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The timer is cancelled so OnFailed cannot run after the reader is gone.
HttpStoreReader::~HttpStoreReader() { lws_sul_cancel(&failed_timer_.sul); }

uint64_t HttpStoreReader::Read(const StoreRequest& request,
                               std::function<void(const StoreReply&)> done) {
  // Ids start at 1 and only grow, so 0 can mark a free slot.
  Pending p{next_id_++, request, std::move(done)};
  uint64_t id = p.id;
  // With 256 reads already waiting, the new read is failed as "slow". Like every early failure,
  // done runs on a later pass of the loop, never inside Read.
  if (waiting_.size() >= kMaxWaitingReads) {
    FailLater(std::move(p), "too many reads of the store wait already", "slow");
    return id;
  }
  waiting_.push_back(std::move(p));
  Next();
  return id;
}

// The id is looked for among waiting reads, then failed reads not yet told, then reads in flight;
// an id found nowhere is ignored.
void HttpStoreReader::Cancel(uint64_t id) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->id == id) {
      waiting_.erase(it);
      return;
    }
  }
  for (auto it = failed_.begin(); it != failed_.end(); ++it) {
    if (it->first.id == id) {
      failed_.erase(it);
      return;
    }
  }
  for (Slot& s : slots_) {
    if (s.id == id) {
      // This frees the slot and sends the next waiting read at once.
      s.client->Cancel();
      s.id = 0;
      Next();
      return;
    }
  }
}

void HttpStoreReader::Next() {
  for (Slot& s : slots_) {
    if (waiting_.empty()) return;
    // A slot is taken only when it holds no read and its client is idle.
    if (s.id || s.client->busy()) continue;
    Pending p = std::move(waiting_.front());
    waiting_.pop_front();
    Send(&s, std::move(p));
  }
}

void HttpStoreReader::Send(Slot* slot, Pending p) {
  std::string authorization, secret, err;
  // The credentials are read at every send. If that fails, the read fails as "unreachable" and the
  // slot stays free.
  if (!AuthorizationValue(options_.credentials, &authorization, &secret, &err)) {
    FailLater(std::move(p), "the store's credentials: " + err, "unreachable");
    return;
  }
  HttpHeaders headers = {{"Accept", "application/json"}};
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  slot->id = p.id;
  slot->started = Now();
  // The lambda owns done from here, since p goes out of scope when Send returns.
  auto done = std::move(p.done);
  slot->client->Send("GET", base_ + StoreApiPath(p.request.api) + "?" + p.request.params, headers,
                     "", [this, slot, done](const HttpAnswer& a) {
                       StoreReply r;
                       r.answered = a.answered;
                       r.status = a.status;
                       r.body = a.body;
                       r.why = a.why;
                       // A kind is set only when no answer came.
                       r.kind = a.answered ? "" : KindOf(a.kind);
                       r.seconds = Now() - slot->started;
                       // The slot is freed before Next so this same slot can take the next waiting
                       // read.
                       slot->id = 0;
                       // The next read goes out before this one's answer is
                       // read, which may take a while for a large one.
                       Next();
                       done(r);
                     });
}

void HttpStoreReader::FailLater(Pending p, const std::string& why, const std::string& kind) {
  StoreReply r;
  r.why = why;
  r.kind = kind;
  failed_.emplace_back(std::move(p), r);
  // One timer serves all queued failures, and OnFailed drains the whole queue.
  lws_sul_schedule(g_loop->context, 0, &failed_timer_.sul, OnFailed, 1);
}

void HttpStoreReader::OnFailed(lws_sorted_usec_list_t* sul) {
  // This cast works because sul is Timer's first member.
  HttpStoreReader* self = reinterpret_cast<Timer*>(sul)->self;
  while (!self->failed_.empty()) {
    auto f = std::move(self->failed_.front());
    // Each entry is popped before its done runs, so a done that calls Read or Cancel sees the
    // queue as it now stands.
    self->failed_.pop_front();
    f.first.done(f.second);
  }
}

}  // namespace tavrin
