// CCommon_test.cpp -- the log writer, the string helpers and the message queue.
// Runs inside a throw-away appliance: the log is the real /var/log/tavrin file.

#include "CCommon.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// The monitor's unit tests write the appliance's fixed paths (the log,
// /etc/tavrin.conf, /usr/bin/df) and add network links: they run only where
// /etc, /usr and /var are throw-away overlays, as in tests/appliance.
class InsideAppliance : public testing::Environment {
 public:
  // Reads this process's mount table and counts the /etc, /usr and /var mount points whose
  // filesystem type is overlay. With fewer than three, the whole binary stops before any test
  // touches the fixed paths.
  void SetUp() override {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    int overlays = 0;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      // In a mountinfo line the fifth field is the mount point; the first four fields are only
      // read past.
      fields >> id >> parent >> device >> root >> point;
      bool fixed_path = point == "/etc" || point == "/usr" || point == "/var";
      // The filesystem type follows the lone " - " separator, so this match finds an overlay mount
      // whatever its optional fields hold.
      if (fixed_path && line.find(" - overlay ") != std::string::npos) ++overlays;
    }
    if (overlays < 3) {
      fprintf(stderr, "monitor_test writes /etc, /usr and /var: run it inside a throw-away "
                      "appliance (tests/appliance/appliance.py run -- monitor_test)\n");
      // Exiting with status 2, rather than failing a test, keeps every test from running,
      // including those that rename the log directory.
      exit(2);
    }
  }
};
// Registering during static initialisation makes the check run before the first test. The test
// framework takes ownership of the environment.
testing::Environment* const kInsideAppliance =
    testing::AddGlobalTestEnvironment(new InsideAppliance);

// Returns the whole log file, or an empty string when the file cannot be opened.
std::string ReadLog() {
  std::ifstream in(kLogFile);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log's text written while body runs.
template <typename Body>
std::string LogOf(Body body) {
  // Only the text appended after this length is returned, so the result is right only while
  // nothing else writes the log or shortens it during body.
  size_t before = ReadLog().size();
  body();
  return ReadLog().substr(before);
}

// Matches the "%Y-%m-%d %X" stamp in the C locale: four year digits, then two-digit fields.
const char kStamp[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

// Log drops one trailing line feed and then adds one. So "x\n\n" keeps one of its own, "x\r\n"
// keeps its carriage return, and an empty message still makes a line.
TEST(CCommonTest, LogLinesCarryTimeStampAndDropOneLineFeed) {
  struct Case {
    std::string message, lines;
  } cases[] = {
      {"x", "x\n"},
      {"x\n", "x\n"},
      {"x\n\n", "x\n\n"},
      {"x\r\n", "x\r\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    std::string written = LogOf([&] { CCommon::Log(c.message); });
    std::smatch m;
    // "[^]*" matches any characters, line feeds included, so group 2 is everything after the stamp
    // and " - ".
    ASSERT_TRUE(std::regex_match(written, m, std::regex(std::string("(") + kStamp + ") - ([^]*)")))
        << written;
    EXPECT_EQ(c.lines, m[2].str()) << "message: " << c.message;
  }
}

// With the directory renamed away, open fails even with O_CREAT and Log returns silently. The
// directory must be renamed back before any later test logs.
TEST(CCommonTest, LogWithoutLogDirectoryWritesNothing) {
  ASSERT_EQ(0, rename("/var/log/tavrin", "/var/log/tavrin.away"));
  CCommon::Log("lost");
  EXPECT_NE(0, access(kLogFile, F_OK));
  ASSERT_EQ(0, rename("/var/log/tavrin.away", "/var/log/tavrin"));
  CCommon::Log("found");
  // Searches the whole log: "lost" appears in no line, neither the one that failed nor any written
  // afterwards.
  EXPECT_EQ(std::string::npos, ReadLog().find("lost"));
}

// The pattern fixes the shape as well as the length of 19 characters.
TEST(CCommonTest, TimeStringIsNineteenCharacters) {
  EXPECT_TRUE(std::regex_match(CCommon::GetTimeString(), std::regex(kStamp)));
}

// Leading, trailing and repeated separators yield no empty piece, and an empty text yields no
// piece at all. A line feed inside a piece stays in it.
TEST(CCommonTest, TokenizerDropsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    char separator;
    Pieces pieces;
  } cases[] = {
      {"a,b,,c", ',', {"a", "b", "c"}},
      {",a,", ',', {"a"}},
      {"abc", ',', {"abc"}},
      {"", ',', {}},
      {",,,", ',', {}},
      {"stats/system", '/', {"stats", "system"}},
      {"a b\n,c", ',', {"a b\n", "c"}},
      {std::string("a,b\0,c", 6), ',', {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pieces, CCommon::Tokenizer(c.text, c.separator)) << c.text;
}

// Replacing with NUL cuts the result at that point, and a NUL already in the input cuts it before
// ",c".
TEST(CCommonTest, ReplaceSwapsEveryCharacter) {
  EXPECT_EQ("0.25", CCommon::Replace("0,25", ',', '.'));
  EXPECT_EQ("0.1 0.2", CCommon::Replace("0,1 0,2", ',', '.'));
  EXPECT_EQ("a.b", CCommon::Replace("a.b", ',', '.'));
  EXPECT_EQ("", CCommon::Replace("", ',', '.'));
  EXPECT_EQ("a", CCommon::Replace("a,b", ',', '\0'));
  EXPECT_EQ("a.b", CCommon::Replace(std::string("a,b\0,c", 6), ',', '.'));
}

// Configuration values reach every client's document: whatever their bytes,
// the text must be UTF-8, with one U+FFFD per maximal ill-formed piece (the
// practice Python's decode(errors="replace") and browsers follow).
TEST(CCommonTest, ValidUtf8ReplacesEachIllFormedPiece) {
  // The replacement character as three UTF-8 bytes, used to build the expected outputs.
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text, valid;
  } cases[] = {
      {"", ""},
      {"1.1.1.14", "1.1.1.14"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x82\xAC 3", "\xE2\x82\xAC 3"},      // U+20AC, three bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // U+1F3B5, four bytes
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself
      {std::string("1.\xFF") + "2", "1." + R + "2"},
      {"\xFF\xFE", R + R},
      {"\x80", R},                          // a continuation byte alone
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xC1\xBF", R + R},                  // overlong U+007F
      {"\xE0\x80\xAF", R + R + R},          // overlong '/'
      {"\xF0\x8F\xBF\xBF", R + R + R + R},  // overlong U+FFFF
      {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
      {"\xED\xBF\xBF", R + R + R},          // surrogate U+DFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // U+D7FF, just below them
      {"\xF4\x90\x80\x80", R + R + R + R},  // U+110000, beyond the last
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xE2\x82", R},                           // cut at the end
      {std::string("\xE2\x82") + "a", R + "a"},  // cut before a letter
      {"\xF0\x9F\x8E", R},
      {"\xF0\x9F\x8E\xC3\xA9", R + "\xC3\xA9"},  // cut before a whole character
      {"\xC3", R},
      {"\xC3\xC3\xA9", R + "\xC3\xA9"},
  };
  // Traces of three cases: in "\xE0\x80\xAF", E0 needs A0..BF next, so E0 alone gives one R and 80
  // and AF one each. In "\xE2\x82", the two fitting bytes of a cut sequence give a single R. In
  // "\xC3\xC3\xA9", the first C3 gives R and C3 A9 is kept. A NUL is below 0x80 and passes
  // through.
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, CCommon::ValidUtf8(c.text)) << testing::PrintToString(c.text);
  }
}

// A fresh queue and lock per test; the trace goes to stdout.
class QueueTest : public testing::Test {
 protected:
  // Each test gets its own lock and queue, but nMsgId is global and keeps growing across tests, so
  // ids are only compared with each other.
  void SetUp() override { pthread_mutex_init(&lock_, nullptr); }
  void TearDown() override { pthread_mutex_destroy(&lock_); }

  // The back of the queue holds the new message only because no other thread emits during this
  // call.
  int32_t Emit(std::list<std::string> subscribers, std::string message, std::string from = "T") {
    wqueue msg;
    msg.subscribers = std::move(subscribers);
    msg.message = std::move(message);
    msg.from = std::move(from);
    CCommon::EmitMessage(&lock_, &queue_, msg);
    return queue_.back().id;
  }
  // Gives "message->remaining subscribers", or "none" when no message names the subscriber.
  std::string Take(const std::string& name) {
    wqueue out;
    if (!CCommon::WaitForMessage(&lock_, &queue_, name, &out)) return "none";
    std::string text = out.message + "->";
    for (const std::string& s : out.subscribers) text += s;
    return text;
  }


 public:
  // Public so that the thread functions handed to pthread_create can reach the lock and queue
  // through the self pointer.
  pthread_mutex_t lock_;
  std::deque<wqueue> queue_;
};

TEST_F(QueueTest, IdsGrowByOnePerMessage) {
  int32_t first = Emit({"A"}, "1");
  EXPECT_EQ(first + 1, Emit({"B"}, "2", "other"));
  // nMsgId holds the last id handed out, not the next one.
  EXPECT_EQ(first + 1, nMsgId);
}

// Once A takes M1, only B still needs it, so M1 moves behind M2 and B receives M2 first.
TEST_F(QueueTest, MessageForTwoIsRequeuedBehindLaterOnes) {
  Emit({"A", "B"}, "M1");
  Emit({"B"}, "M2");
  EXPECT_EQ("M1->B", Take("A"));
  ASSERT_EQ(2u, queue_.size());
  EXPECT_EQ("M2", queue_[0].message);
  EXPECT_EQ("M1", queue_[1].message);
  EXPECT_EQ("M2->", Take("B"));
  EXPECT_EQ("M1->", Take("B"));
  EXPECT_TRUE(queue_.empty());
}

// Every occurrence of "A" leaves the list in one take. The list is then empty, so the message is
// not put back.
TEST_F(QueueTest, RepeatedSubscriberIsServedOnce) {
  Emit({"A", "A"}, "twice");
  EXPECT_EQ("twice->", Take("A"));
  EXPECT_EQ("none", Take("A"));
  EXPECT_TRUE(queue_.empty());
}

TEST_F(QueueTest, WaitLeavesRecordAloneWhenNothingIsAddressed) {
  wqueue out;
  out.message = "untouched";
  EXPECT_FALSE(CCommon::WaitForMessage(&lock_, &queue_, "A", &out));
  Emit({"B"}, "for B");
  EXPECT_FALSE(CCommon::WaitForMessage(&lock_, &queue_, "A", &out));
  // Subscriber names compare exactly, so "b" does not match "B".
  EXPECT_FALSE(CCommon::WaitForMessage(&lock_, &queue_, "b", &out));
  EXPECT_EQ("untouched", out.message);
  EXPECT_EQ(1u, queue_.size());
}

// Nothing is printed for a failed take. Cleanup drops the two messages that have no subscribers
// and keeps the first, which still names SysStats.
TEST_F(QueueTest, TraceLines) {
  testing::internal::CaptureStdout();
  int32_t id = Emit({"Router", "SysStats"}, "system,network,services", "Router");
  Take("Router");
  int32_t orphan1 = Emit({}, "x");
  int32_t orphan2 = Emit({}, "y");
  EXPECT_EQ("none", Take("nobody"));
  CCommon::Cleanup(&lock_, &queue_);
  std::string expected =
      "Emit Id:" + std::to_string(id) +
      " From Router Subscribers: 2: RouterSysStats, Message:system,network,services\n"
      "Router got " + std::to_string(id) + "\n"
      "Emit Id:" + std::to_string(orphan1) + " From T Subscribers: 0: , Message:x\n"
      "Emit Id:" + std::to_string(orphan2) + " From T Subscribers: 0: , Message:y\n"
      "Cleanup " + std::to_string(orphan1) + "\n"
      "Cleanup " + std::to_string(orphan2) + "\n";
  EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, queue_.size());
  EXPECT_EQ("system,network,services", queue_[0].message);
}

// A record pushed directly keeps id 0 and is dropped even though it names a subscriber. Only that
// record is traced.
TEST_F(QueueTest, CleanupDropsNeverEmittedRecords) {
  queue_.push_back(wqueue());
  queue_.back().subscribers = {"A"};
  Emit({"A"}, "kept");
  testing::internal::CaptureStdout();
  CCommon::Cleanup(&lock_, &queue_);
  EXPECT_EQ("Cleanup 0\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("kept->", Take("A"));
}

TEST_F(QueueTest, EmitUnlessAnsweredLooksAtTheQueueFirst) {
  auto sameText = [](const std::deque<wqueue>& queue, const wqueue& msg) {
    for (const wqueue& m : queue) {
      if (m.message == msg.message) return true;
    }
    return false;
  };
  wqueue msg;
  msg.subscribers = {"A"};
  msg.message = "x";
  msg.from = "T";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CCommon::EmitUnlessAnswered(&lock_, &queue_, msg, sameText));
  int32_t id = nMsgId;
  // The queue still holds "x", so the second call emits nothing, prints nothing and uses up no id.
  EXPECT_FALSE(CCommon::EmitUnlessAnswered(&lock_, &queue_, msg, sameText));
  EXPECT_EQ(id, nMsgId) << "no id is used up";
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Emit Id:" + std::to_string(id) + " From T Subscribers: 1: A, Message:x\n", trace);
  EXPECT_EQ("x->", Take("A"));
  // Once A has taken "x" the queue is empty, and the same message is emitted again.
  EXPECT_TRUE(CCommon::EmitUnlessAnswered(&lock_, &queue_, msg, sameText));
}

// The look and the emission are one step: a receiver taking messages at the
// same time never sees the same request twice (run under ThreadSanitizer too).
TEST_F(QueueTest, EmitUnlessAnsweredNeverQueuesTwice) {
  const int kCount = 2000;
  testing::internal::CaptureStdout();
  auto sender = [](void* self) -> void* {
    auto* t = static_cast<QueueTest*>(self);
    wqueue msg;
    msg.subscribers = {"R"};
    msg.message = "same";
    auto waiting = [](const std::deque<wqueue>& queue, const wqueue&) {
      // Checked under the same hold of the lock as the emission, so the queue never holds a second
      // copy of the request.
      EXPECT_LE(queue.size(), 1u);
      return !queue.empty();
    };
    for (int i = 0; i < kCount; ++i)
      CCommon::EmitUnlessAnswered(&t->lock_, &t->queue_, msg, waiting);
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, sender, this));
  int taken = 0;
  // Each successful take adds one; a take made while the sender has not re-emitted returns "none".
  for (int i = 0; i < kCount; ++i) taken += Take("R") == "same->";
  pthread_join(thread, nullptr);
  // Picks up a request the sender may have emitted after the receiver's last take.
  taken += Take("R") == "same->";
  testing::internal::GetCapturedStdout();
  EXPECT_GE(taken, 1);
  EXPECT_TRUE(queue_.empty());
}

// Two threads emitting and taking at once: every message arrives exactly once
// (run under ThreadSanitizer too).
TEST_F(QueueTest, ConcurrentSendersAndReceiversLoseNothing) {
  const int kCount = 500;
  testing::internal::CaptureStdout();
  auto sender = [](void* self) -> void* {
    auto* t = static_cast<QueueTest*>(self);
    for (int i = 0; i < kCount; ++i) {
      wqueue msg;
      msg.subscribers = {"R"};
      msg.message = std::to_string(i);
      CCommon::EmitMessage(&t->lock_, &t->queue_, msg);
    }
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, sender, this));
  int next = 0;
  // Polls without blocking until all kCount messages have arrived. Cleanup running meanwhile
  // removes nothing that is still addressed to R.
  while (next < kCount) {
    wqueue out;
    if (CCommon::WaitForMessage(&lock_, &queue_, "R", &out)) {
      EXPECT_EQ(std::to_string(next), out.message);
      ++next;
    }
    CCommon::Cleanup(&lock_, &queue_);
  }
  pthread_join(thread, nullptr);
  // Discards the captured trace; its content is not checked here.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(queue_.empty());
}

}  // namespace
