// Resolver.cpp -- getaddrinfo on a few threads, answers handed to the loop.

#include "net/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrin {

Resolver::Result Resolver::GetAddrInfo(const std::string& host) {
  Result r;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    r.error = gai_strerror(rc);
    return r;
  }
  for (struct addrinfo* a = list; a && !r.ok; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      r.address.family = AF_INET;
      memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      r.ok = true;
    } else if (a->ai_family == AF_INET6) {
      r.address.family = AF_INET6;
      memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      r.ok = true;
    }
  }
  if (!r.ok) r.error = "no IPv4 or IPv6 address";
  freeaddrinfo(list);
  return r;
}

Resolver::Resolver(const Limits& limits, Lookup lookup)
    : limits_(limits), lookup_(std::move(lookup)) {}

Resolver::~Resolver() { Stop(); }

void Resolver::Start(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);  // mutex_ {
    wake_ = std::move(wake);
    stop_ = false;
  }  // } mutex_
  running_ = true;
}

uint64_t Resolver::Ask(Owner* owner, const std::string& host) {
  uint64_t ticket = next_ticket_++;
  owners_[ticket] = owner;
  std::lock_guard<std::mutex> lock(mutex_);  // mutex_ {
  if (stop_ || !running_ || asks_.size() >= limits_.queue) {
    Result refused;
    refused.error = asks_.size() >= limits_.queue ? "too many host names wait to be resolved"
                                                  : "the resolver is not running";
    results_.push_back({ticket, std::move(refused)});
    if (wake_) wake_();
  } else {
    asks_.push_back({ticket, host});
    // A thread is started when a name would otherwise wait for one, up to
    // the limit: an exporter that probes and pushes by address starts none,
    // and one name (the gate's) one.
    if (asks_.size() > idle_ && threads_.size() < limits_.threads) {
      idle_++;
      threads_.emplace_back([this] { Run(); });
    }
    work_.notify_one();
  }
  return ticket;
}  // } mutex_

void Resolver::Cancel(uint64_t ticket) {
  if (!owners_.erase(ticket)) return;
  std::lock_guard<std::mutex> lock(mutex_);  // mutex_ {
  auto it = std::find_if(asks_.begin(), asks_.end(),
                         [ticket](const Question& q) { return q.ticket == ticket; });
  if (it != asks_.end()) asks_.erase(it);
}  // } mutex_

void Resolver::Deliver() {
  std::deque<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);  // mutex_ {
    answers.swap(results_);
  }  // } mutex_
  for (const Answer& a : answers) {
    auto it = owners_.find(a.ticket);
    if (it == owners_.end()) continue;
    Owner* owner = it->second;
    owners_.erase(it);
    owner->Resolved(a.result);  // may Ask or Cancel
  }
}

void Resolver::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);  // mutex_ {
    stop_ = true;
    wake_ = nullptr;
    asks_.clear();
    results_.clear();
    work_.notify_all();
  }  // } mutex_
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  owners_.clear();
  running_ = false;
  idle_ = 0;
}

void Resolver::Run() {
  std::unique_lock<std::mutex> lock(mutex_);  // mutex_ {
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !asks_.empty(); });
    if (stop_) return;
    Question q = std::move(asks_.front());
    asks_.pop_front();
    idle_--;
    lock.unlock();  // } mutex_: none is held during the lookup
    Result r = lookup_(q.host);
    lock.lock();  // mutex_ {
    if (stop_) return;
    results_.push_back({q.ticket, std::move(r)});
    // Under the lock, so that Stop() is never followed by a wake-up of a
    // context that is gone.
    if (wake_) wake_();
    idle_++;
  }
}  // } mutex_

}  // namespace tavrin
