// Router_test.cpp -- the router's decisions (client lines, countdown, cache)
// and the outbox that stands in for the library's missing broadcast call.
// The websocket service itself is tested end to end on the real daemon.

#include "Router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A queue of its own, so that the tests see only their own messages.
class RouterTest : public ::testing::Test {
 protected:
  // The mutex is initialised before args_ takes its address, so every helper that locks it, such
  // as EmitMessage in Put, finds it ready. args_ points at this fixture's queue and mutex only.
  RouterTest() {
    pthread_mutex_init(&mutex_, nullptr);
    args_ = threadargs{&queue_, &mutex_};
  }
  // Destroyed only when the fixture goes; nothing in a test holds it then.
  ~RouterTest() override { pthread_mutex_destroy(&mutex_); }

  // The messages on the queue, as "subscribers|from|message|complete".
  std::vector<std::string> Queued() const {
    // Each subscriber is followed by a comma, so one subscriber "SysStats" reads "SysStats,". A
    // request queued by a client line has an empty from, e.g. "SysStats,||system|0".
    std::vector<std::string> out;
    for (const wqueue& m : queue_) {
      std::string names;
      for (const std::string& n : m.subscribers) names += n + ",";
      out.push_back(names + "|" + m.from + "|" + m.message + "|" + (m.complete ? "1" : "0"));
    }
    return out;
  }

  // The message goes on the queue through CCommon::EmitMessage under the fixture's mutex, with
  // from "SysStats".
  void Put(const std::string& to, const std::string& text, bool complete) {
    wqueue m;
    m.subscribers.push_back(to);
    m.message = text;
    m.from = "SysStats";
    m.complete = complete;
    CCommon::EmitMessage(&mutex_, &queue_, m);
  }

  // Stands in for the outbox: each broadcast text is appended to sent_ in call order.
  Broadcast Recorder() {
    return [this](const std::string& text) { sent_.push_back(text); };
  }

  std::deque<wqueue> queue_;
  pthread_mutex_t mutex_;
  threadargs args_;
  RouterState state_;
  std::vector<std::string> sent_;
};

// The request that countDown queues: to SysStats, from Router, for all three categories, not
// complete.
const char kRequest[] = "SysStats,|Router|system,network,services|0";

// Only one trailing line feed is dropped, and empty fields between slashes are skipped. So
// "//statscache//" still reads statscache, and "stats//services/x" yields the categories
// "services". "stats" with no second field asks for nothing.
TEST(ParseClientLineTest, ReadsFirstFieldExactly) {
  struct Case {
    const char* line;
    ClientCommand::Kind kind;
    const char* categories;
  } cases[] = {
      {"statscache", ClientCommand::kStatsCache, ""},
      {"statscache\n", ClientCommand::kStatsCache, ""},
      {"statscache/and more", ClientCommand::kStatsCache, ""},
      {"//statscache//", ClientCommand::kStatsCache, ""},
      {"statscache\r\n", ClientCommand::kIgnore, ""},
      {"statscache\n\n", ClientCommand::kIgnore, ""},
      {"Statscache", ClientCommand::kIgnore, ""},
      {" statscache", ClientCommand::kIgnore, ""},
      {"", ClientCommand::kIgnore, ""},
      {"\n", ClientCommand::kIgnore, ""},
      {"///", ClientCommand::kIgnore, ""},
      {"stats/system,network", ClientCommand::kStats, "system,network"},
      {"stats//services/x\n", ClientCommand::kStats, "services"},
      {"stats", ClientCommand::kIgnore, ""},
      {"stats/", ClientCommand::kIgnore, ""},
      {"stats\n", ClientCommand::kIgnore, ""},
  };
  for (const Case& c : cases) {
    ClientCommand command = parseClientLine(c.line);
    EXPECT_EQ(c.kind, command.kind) << "line: " << c.line;
    EXPECT_EQ(c.categories, command.categories) << "line: " << c.line;
  }
}

// countdown starts at 0, so the very first pass runs out and asks at once, even with nobody
// connected.
TEST_F(RouterTest, FirstPassAsksForAllCategories) {
  countDown(&args_, &state_, false);
  EXPECT_EQ(std::vector<std::string>{kRequest}, Queued());
}

// Passes between two requests: 290 while a client is connected, 9000 while
// nobody is, chosen when the request goes out.
TEST_F(RouterTest, RequestIntervalFollowsConnectedClients) {
  // The interval is fixed when the request goes out. The later passes report the opposite
  // connection state to show that it no longer matters. The 100000 cap ends the loop if no request
  // ever comes.
  for (bool connected : {true, false}) {
    state_.countdown = 0;
    countDown(&args_, &state_, connected);
    ASSERT_EQ(1u, queue_.size());
    // Emptying the queue means an identical waiting request no longer makes requestIsAnswered skip
    // the next one.
    queue_.clear();  // the collector took the request
    int passes = 0;
    do {
      countDown(&args_, &state_, !connected);  // what counts is the moment of the request
      ++passes;
    } while (queue_.empty() && passes < 100000);
    // Example: a request made while connected sets countdown to 290, and the 290th pass after it
    // queues the next request.
    EXPECT_EQ(connected ? 290 : 9000, passes);
    EXPECT_EQ(std::vector<std::string>{kRequest}, Queued());
    queue_.clear();
  }
}

// The SysStats message stays on the queue, and the three Router messages are broadcast in queue
// order. Only the complete one becomes the cache, even though an incomplete one follows it.
TEST_F(RouterTest, MessagesForRouterAreForwardedAndCompleteOnesCached) {
  Put("SysStats", "for the collector", false);
  Put("Router", "{\"system\":{}}", false);
  Put("Router", "{\"a\":1}", true);
  Put("Router", "{\"services\":{}}", false);
  routeMessages(&args_, &state_, true, Recorder());
  EXPECT_EQ((std::vector<std::string>{"{\"system\":{}}", "{\"a\":1}", "{\"services\":{}}"}), sent_);
  EXPECT_EQ("{\"a\":1}", state_.cache.message);
  EXPECT_EQ(std::vector<std::string>{"SysStats,|SysStats|for the collector|0"}, Queued());
}

// With nobody connected, the answer is still taken off the queue and cached, so a later statscache
// has something to send.
TEST_F(RouterTest, AnswerWithoutClientsIsTakenAndCachedButNotSent) {
  Put("Router", "{\"b\":2}", true);
  routeMessages(&args_, &state_, false, Recorder());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ("{\"b\":2}", state_.cache.message);
}

// Three of the four lines read as statscache; "\r\n" keeps its carriage return and is ignored.
// Each of the three sends the cache. Although countdown stood at 200, the next countDown asks once
// and restarts from 290.
TEST_F(RouterTest, StatsCacheSendsCacheOncePerLineAndAsksOnce) {
  state_.cache.message = "{\"c\":3}";
  state_.countdown = 200;
  for (const char* line : {"statscache", "statscache\n", "statscache/x", "statscache\r\n"}) {
    runClientLine(line, &args_, &state_, Recorder());
  }
  countDown(&args_, &state_, true);
  EXPECT_EQ(std::vector<std::string>(3, "{\"c\":3}"), sent_);
  EXPECT_EQ(std::vector<std::string>{kRequest}, Queued());
  EXPECT_EQ(290, state_.countdown);
}

// There is no cache yet, so nothing is sent, but the countdown still runs out and one request is
// queued.
TEST_F(RouterTest, StatsCacheBeforeAnyAnswerOnlyAsks) {
  state_.countdown = 200;
  runClientLine("statscache", &args_, &state_, Recorder());
  countDown(&args_, &state_, true);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(std::vector<std::string>{kRequest}, Queued());
}

// "stats" lacks categories and "x/stats/y" does not start with stats, so only two requests are
// queued. Client lines leave from empty and do not touch the countdown.
TEST_F(RouterTest, StatsLineAsksForItsCategoriesFromNobody) {
  state_.countdown = 200;
  for (const char* line : {"stats/system,network", "stats", "stats/services\n", "x/stats/y"}) {
    runClientLine(line, &args_, &state_, Recorder());
  }
  EXPECT_EQ((std::vector<std::string>{"SysStats,||system,network|0", "SysStats,||services|0"}),
            Queued());
  EXPECT_EQ(200, state_.countdown);
  EXPECT_TRUE(sent_.empty());
}

// Requests as "text@subscriber" on a queue of their own; "from" plays no part.
std::deque<wqueue> QueueOf(const std::vector<std::string>& messages) {
  // The text is what comes before '@' and the single subscriber is what comes after it.
  std::deque<wqueue> queue;
  for (const std::string& m : messages) {
    queue.emplace_back();
    queue.back().message = m.substr(0, m.find('@'));
    queue.back().subscribers = {m.substr(m.find('@') + 1)};
  }
  return queue;
}

TEST(RequestIsAnsweredTest, SameTextOrCategoriesCoveredOnceManyWait) {
  // Each text is distinct, so only the category rule can take effect. Every one names system, so
  // together they reach the limit.
  std::vector<std::string> many;  // as many distinct texts as may wait, naming system
  for (size_t i = 0; i < kMaxRequestsWaiting; ++i)
    many.push_back("system,x" + std::to_string(i) + "@SysStats");
  auto plus = [&many](std::vector<std::string> more) {
    more.insert(more.begin(), many.begin(), many.end());
    return more;
  };
  struct Case {
    std::vector<std::string> queue;
    std::string request;
    bool answered;
  } cases[] = {
      {{}, "system", false},
      {{"system@SysStats"}, "system", true},
      {{"{\"a\":1}@Router", "system@SysStats"}, "system", true},
      {{"system@Router"}, "system", false},  // a reply, not a request
      {{"system,network@SysStats"}, "system", false},
      {{"system@SysStats"}, "system,network", false},
      {{"system@SysStats"}, "System", false},
      {{"fragment@SysStats"}, "fragment", true},
      {{"system,network,services@SysStats"}, "system,network,services", true},
      // Past the limit, categories count rather than texts.
      {many, "system", true},
      {many, "system,y", true},
      {many, "nothing at all", true},
      {many, "system,network", false},
      {plus({"network@SysStats"}), "system,network", true},
      {plus({"network@SysStats"}), "services", false},
      {std::vector<std::string>(many.begin() + 1, many.end()), "system,y", false},
  };
  // Every request is addressed to SysStats, as client lines and countDown address theirs.
  for (const Case& c : cases) {
    wqueue request;
    request.subscribers = {"SysStats"};
    request.message = c.request;
    EXPECT_EQ(c.answered, requestIsAnswered(QueueOf(c.queue), request))
        << c.request << " with " << c.queue.size() << " waiting";
  }
}

// The collector is held up: nothing takes the requests. Lines keep coming,
// pass after pass, and the queue holds each request once.
TEST_F(RouterTest, FloodWhileTheCollectorIsHeldUpQueuesEachRequestOnce) {
  // In the first pass, the first stats/system is queued and the statscache that follows it
  // broadcasts. The second stats/system is skipped as a duplicate. Then network and system,n0 are
  // queued, and countDown, run out by statscache, queues kRequest. The assertions expect no later
  // pass to add anything.
  state_.cache.message = "{\"c\":3}";
  for (int pass = 0; pass < 1000; ++pass) {
    for (const char* line : {"stats/system", "statscache", "stats/system", "stats/network"}) {
      runClientLine(line, &args_, &state_, Recorder());
    }
    runClientLine("stats/system,n" + std::to_string(pass), &args_, &state_, Recorder());
    countDown(&args_, &state_, true);
  }
  std::vector<std::string> queued = Queued();
  ASSERT_EQ(kMaxRequestsWaiting, queued.size());
  EXPECT_EQ("SysStats,||system|0", queued[0]);
  EXPECT_EQ("SysStats,||network|0", queued[1]);
  EXPECT_EQ("SysStats,||system,n0|0", queued[2]);
  EXPECT_EQ(kRequest, queued[3]);
  // Every statscache line is still answered from the cache.
  EXPECT_EQ(1000u, sent_.size());
  // Once the collector has taken them, the same lines are asked again.
  queue_.clear();
  runClientLine("stats/system", &args_, &state_, Recorder());
  EXPECT_EQ(std::vector<std::string>{"SysStats,||system|0"}, Queued());
}

// None of these lines sends, queues or changes the countdown, not even while a cache exists.
TEST_F(RouterTest, IgnoredLinesChangeNothing) {
  state_.cache.message = "{}";
  state_.countdown = 5;
  for (const char* line : {"", "///", "hello", "statscache\r\n"}) {
    runClientLine(line, &args_, &state_, Recorder());
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(5, state_.countdown);
}

// --- Outbox ------------------------------------------------------------------

// Everything connection c can write now, as texts.
std::vector<std::string> Drain(Outbox* outbox, const void* c) {
  // Next keeps returning the same frame until Written is called, so each frame is written before
  // the next one is asked for. The loop stops when Next returns null.
  std::vector<std::string> texts;
  while (Outbox::Frame* frame = outbox->Next(c)) {
    texts.emplace_back(reinterpret_cast<const char*>(frame->text()), frame->size());
    outbox->Written(c);
  }
  return texts;
}

// "before anybody" has no owner and is dropped. c joins after the last Add, so it owes nothing.
// Once a and b have drained, nothing is held.
TEST(OutboxTest, EachConnectionGetsTextsAddedWhileJoinedOnceInOrder) {
  Outbox outbox;
  int a, b, c;
  outbox.Add("before anybody");
  outbox.Join(&a);
  outbox.Add("one");
  outbox.Join(&b);
  outbox.Add("two");
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), Drain(&outbox, &a));
  outbox.Add("three");
  outbox.Join(&c);
  EXPECT_EQ((std::vector<std::string>{"three"}), Drain(&outbox, &a));
  EXPECT_EQ((std::vector<std::string>{"two", "three"}), Drain(&outbox, &b));
  EXPECT_TRUE(Drain(&outbox, &c).empty());
  EXPECT_TRUE(Drain(&outbox, &a).empty());
  EXPECT_EQ(0u, outbox.held());
}

// After a drains, both texts are still held because b owes them. b leaving frees them. empty()
// only asks whether any connection is joined, so it turns true only when a leaves.
TEST(OutboxTest, TextsAreFreedWhenTheLastOwerWritesOrLeaves) {
  Outbox outbox;
  int a, b;
  outbox.Join(&a);
  outbox.Join(&b);
  outbox.Add("x");
  outbox.Add("y");
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), Drain(&outbox, &a));
  EXPECT_EQ(2u, outbox.held());
  EXPECT_EQ(2u, outbox.Behind(&b));
  outbox.Leave(&b);
  EXPECT_EQ(0u, outbox.held());
  outbox.Leave(&b);  // twice, or unknown: nothing happens
  outbox.Leave(&outbox);
  EXPECT_FALSE(outbox.empty());
  outbox.Leave(&a);
  EXPECT_TRUE(outbox.empty());
  outbox.Add("nobody to send to");
  EXPECT_EQ(0u, outbox.held());
}

// The frame is sized by length, not by a terminator, so the NUL at index 5 and all 100000 bytes
// survive. Holds compares the whole text, so a text one byte shorter does not match.
TEST(OutboxTest, FrameKeepsRoomForTheHeaderAndAnyLength) {
  std::string text(100000, 'v');
  text[5] = '\0';
  Outbox::Frame frame(text);
  EXPECT_EQ(text.size(), frame.size());
  EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(frame.text()), frame.size()));
  EXPECT_TRUE(frame.Holds(text));
  EXPECT_FALSE(frame.Holds(text.substr(1)));
}

// a was the only owner, so Written freed the first frame. The two later Adds of the same text
// share one frame, which is why Next returns it again after Written.
TEST(OutboxTest, RepeatedTextSharesOneFrame) {
  Outbox outbox;
  int a;
  outbox.Join(&a);
  outbox.Add("same");
  Outbox::Frame* first = outbox.Next(&a);
  outbox.Written(&a);
  outbox.Add("same");  // the first copy is gone by now: a new frame
  outbox.Add("same");
  Outbox::Frame* second = outbox.Next(&a);
  outbox.Written(&a);
  EXPECT_EQ(second, outbox.Next(&a));
  EXPECT_NE(nullptr, first);
}

// The reader drains after every Add and stays level. The sleeper is 10 behind, which is not more
// than 10 but is more than 9.
TEST(OutboxTest, LaggardsAreThoseTooFarBehind) {
  Outbox outbox;
  int reader, sleeper;
  outbox.Join(&reader);
  outbox.Join(&sleeper);
  for (int i = 0; i < 10; ++i) {
    outbox.Add(std::to_string(i));
    Drain(&outbox, &reader);
  }
  EXPECT_TRUE(outbox.Laggards(10).empty());
  EXPECT_EQ(std::vector<const void*>{&sleeper}, outbox.Laggards(9));
}

}  // namespace
