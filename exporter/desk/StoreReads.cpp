// StoreReads.cpp -- reads sent together, answers folded as they come, the
// store's state.

#include "desk/StoreReads.h"

#include <algorithm>
#include <utility>

#include "desk/Json.h"
#include "probe/Probe.h"

namespace tavrin {

std::string StoreState::Json() const {
  return "{\"state\":" + JsonString(state) + ",\"reason\":" + JsonString(reason) + "}";
}

StoreState ReadReply(const StoreReply& reply,
                     const std::function<void(const StoreSeries&)>& sink) {
  StoreState s;
  if (!reply.answered) {
    s.state = reply.kind == "slow" || reply.kind == "unreachable" ? reply.kind : "garbage";
    s.reason = reply.why.empty() ? "no answer" : reply.why;
    return s;
  }
  std::string why, refusal;
  if (reply.status != 200) {
    s.state = "refused";
    s.reason = "the store answered HTTP " + std::to_string(reply.status);
    // The query API says why in its own JSON (a query it cannot run).
    ReadStoreAnswer(reply.body, [](StoreSeries&) { return true; }, &why, &refusal);
    if (!refusal.empty()) s.reason += ": " + refusal;
    return s;
  }
  if (!ReadStoreAnswer(reply.body,
                       [&sink](StoreSeries& series) {
                         sink(series);
                         return true;
                       },
                       &why, &refusal)) {
    s.state = refusal.empty() ? "garbage" : "refused";
    s.reason = why;
  }
  return s;
}

ReadSet::~ReadSet() {
  for (Read& r : reads_)
    if (r.id) reader_->Cancel(r.id);
}

void ReadSet::Add(const StoreRequest& request, Sink sink, const StoreRequest* fallback) {
  Read r{request, std::move(sink), 0, fallback != nullptr, fallback ? *fallback : StoreRequest()};
  reads_.push_back(std::move(r));
}

void ReadSet::Send(size_t index, const StoreRequest& request) {
  reads_[index].id =
      reader_->Read(request, [this, index](const StoreReply& reply) { Answered(index, reply); });
}

void ReadSet::Start(std::function<void(const StoreState&)> done) {
  done_ = std::move(done);
  waiting_ = reads_.size();
  if (reads_.empty()) {
    // Nothing to read is a view of nothing; still answered from the reader's
    // side of the loop, as every other end is.
    done_(StoreState());
    return;
  }
  for (size_t i = 0; i < reads_.size(); i++) Send(i, reads_[i].request);
}

void ReadSet::Answered(size_t index, const StoreReply& reply) {
  reads_[index].id = 0;
  slowest_ = std::max(slowest_, reply.seconds);
  StoreState state = ReadReply(reply, reads_[index].sink);
  Read& read = reads_[index];
  if (state.state == "refused" && read.has_fallback) {
    // A refused query gave the sink nothing: the other form starts afresh.
    read.has_fallback = false;
    Send(index, read.fallback);
    return;
  }
  waiting_--;
  if (state.ok() && waiting_ > 0) return;
  for (Read& r : reads_) {
    if (r.id) reader_->Cancel(r.id);
    r.id = 0;
  }
  waiting_ = 0;
  // done may destroy this set: nothing of it is touched afterwards.
  std::function<void(const StoreState&)> done = std::move(done_);
  done(state);
}

}  // namespace tavrin
