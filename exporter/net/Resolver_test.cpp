// Resolver_test.cpp -- the resolver's bounded queue, cancellation and
// shutdown, with a lookup the test holds back.

#include "net/Resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// A lookup that waits until the test opens the gate, and the loop's side:
// wake-ups counted under the same lock.
class ResolverTest : public ::testing::Test {
 protected:
  struct Asker : Resolver::Owner {
    std::vector<std::string> told;  // "ok" or the error
    void Resolved(const Resolver::Result& r) override { told.push_back(r.ok ? "ok" : r.error); }
  };

  // A failed check must not leave a thread waiting at the gate.
  ~ResolverTest() override {
    Open();
    resolver_.reset();
  }

  Resolver::Result Lookup(const std::string& host) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.push_back(host);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    Resolver::Result r;
    r.ok = true;
    r.address.family = AF_INET;
    return r;
  }

  void MakeResolver(size_t threads, size_t queue) {
    Resolver::Limits limits;
    limits.threads = threads;
    limits.queue = queue;
    resolver_.reset(new Resolver(limits, [this](const std::string& h) { return Lookup(h); }));
    resolver_->Start([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      wakes_++;
      changed_.notify_all();
    });
  }

  // Waits (bounded) until what() holds, under the lock.
  template <typename F>
  bool WaitFor(F what) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), what);
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> started_;
  int wakes_ = 0;
  std::unique_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, QueueBeyondItsBoundIsRefusedWithAnErrorAnswer) {
  MakeResolver(1, 2);
  Asker busy, first, second, refused;
  resolver_->Ask(&busy, "busy.example");
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 1; }));  // the thread holds it
  resolver_->Ask(&first, "a.example");
  resolver_->Ask(&second, "b.example");
  resolver_->Ask(&refused, "c.example");
  // The refusal comes from the loop, never from inside Ask.
  EXPECT_TRUE(refused.told.empty());
  resolver_->Deliver();
  ASSERT_EQ(1u, refused.told.size());
  EXPECT_EQ("too many host names wait to be resolved", refused.told[0]);
  EXPECT_TRUE(first.told.empty());
  Open();
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 3 && wakes_ >= 4; }));
  resolver_->Deliver();
  EXPECT_EQ(std::vector<std::string>{"ok"}, busy.told);
  EXPECT_EQ(std::vector<std::string>{"ok"}, first.told);
  EXPECT_EQ(std::vector<std::string>{"ok"}, second.told);
  EXPECT_EQ(1u, refused.told.size());
  EXPECT_EQ((std::vector<std::string>{"busy.example", "a.example", "b.example"}), started_);
}

// A question whose asker went away is never looked up if it still waits,
// and its answer is told to nobody if the lookup had begun.
TEST_F(ResolverTest, CancelledQuestionIsNeitherLookedUpNorAnswered) {
  MakeResolver(1, 8);
  Asker running, waiting, kept;
  uint64_t running_ticket = resolver_->Ask(&running, "running.example");
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 1; }));
  uint64_t waiting_ticket = resolver_->Ask(&waiting, "waiting.example");
  resolver_->Ask(&kept, "kept.example");
  resolver_->Cancel(waiting_ticket);
  resolver_->Cancel(running_ticket);
  Open();
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 2 && wakes_ >= 2; }));
  resolver_->Deliver();
  EXPECT_TRUE(running.told.empty());
  EXPECT_TRUE(waiting.told.empty());
  EXPECT_EQ(std::vector<std::string>{"ok"}, kept.told);
  EXPECT_EQ((std::vector<std::string>{"running.example", "kept.example"}), started_);
}

// A thread is started only when a name would otherwise wait: none before
// the first name, a second while the first is busy, and none more once an
// idle one can take the next; never beyond the limit.
TEST_F(ResolverTest, ThreadsStartOnlyWhenANameWouldWait) {
  MakeResolver(2, 8);
  EXPECT_EQ(0u, resolver_->Threads());
  Asker a, b, c, d;
  resolver_->Ask(&a, "a.example");
  EXPECT_EQ(1u, resolver_->Threads());
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 1; }));
  resolver_->Ask(&b, "b.example");
  EXPECT_EQ(2u, resolver_->Threads());
  resolver_->Ask(&c, "c.example");  // both busy, at the limit: it waits
  EXPECT_EQ(2u, resolver_->Threads());
  Open();
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 3 && wakes_ >= 3; }));
  resolver_->Deliver();
  resolver_->Ask(&d, "d.example");
  EXPECT_EQ(2u, resolver_->Threads());
  ASSERT_TRUE(WaitFor([this] { return wakes_ >= 4; }));
  resolver_->Deliver();
  for (Asker* asker : {&a, &b, &c, &d}) EXPECT_EQ(std::vector<std::string>{"ok"}, asker->told);
}

// Stop returns once the lookups under way end, and nobody is told
// afterwards; a question after it is refused.
TEST_F(ResolverTest, StopJoinsTheThreadsAndTellsNobody) {
  MakeResolver(2, 8);
  Asker a, b, c;
  resolver_->Ask(&a, "a.example");
  resolver_->Ask(&b, "b.example");
  ASSERT_TRUE(WaitFor([this] { return started_.size() == 2; }));
  resolver_->Ask(&c, "c.example");
  Open();
  resolver_->Stop();
  resolver_->Deliver();
  EXPECT_TRUE(a.told.empty());
  EXPECT_TRUE(b.told.empty());
  EXPECT_TRUE(c.told.empty());
  Asker late;
  resolver_->Ask(&late, "late.example");
  resolver_->Deliver();
  EXPECT_EQ(std::vector<std::string>{"the resolver is not running"}, late.told);
}

}  // namespace
}  // namespace tavrin
