/*
 * Tests ProbeSession on its own, with times passed in as plain seconds. The cases cover which
 * messages are skipped until a complete text document arrives, the bound on one message's size,
 * and the bound on the debug log under a flood. They also check the layout of the debug text.
 * ProbeTimeout is checked over a table of header values and limits. ParseProcStat is checked on a
 * stat line whose command name holds blanks and parentheses.
 */
#include "probe/Probe.h"

#include <gtest/gtest.h>

#include "Process.h"

namespace tavrin {
namespace {

const std::string kDocument =
    R"({"network":{"gateway":-1,"hubstation":-1,"internet":-1},"services":{"updatelevel":"2","version":"1.1"},)"
    R"("system":{"cpu":-1,"disk":{"Free":25,"Used":3},"serviceTMS":true}})";

TEST(ProbeSession, SkipsTextsUntilACompleteDocumentArrivesInPieces) {
  // The session starts at 100.0, so the final piece at 100.5 gives a duration of 0.5.
  ProbeSession probe(100.0);
  EXPECT_FALSE(probe.Receive(100.1, "Hello", 5, true, false));
  EXPECT_FALSE(probe.Receive(100.2, R"({"network":{}})", 14, true, false));
  // Binary frames are skipped even when their bytes start a document.
  EXPECT_FALSE(probe.Receive(100.3, kDocument.data(), 4, true, true));  // binary
  // The document's first 10 bytes arrive as a non-final fragment. The rest completes it as message
  // 4, so fragments join into one message.
  EXPECT_FALSE(probe.Receive(100.4, kDocument.data(), 10, false, false));
  EXPECT_FALSE(probe.done());
  EXPECT_TRUE(probe.Receive(100.5, kDocument.data() + 10, kDocument.size() - 10, true, false));
  EXPECT_TRUE(probe.done());
  EXPECT_TRUE(probe.success());
  EXPECT_DOUBLE_EQ(0.5, probe.duration());
  EXPECT_EQ(kDocument, probe.document());
  const std::string& log = probe.debug();
  EXPECT_NE(std::string::npos, log.find("text message 1 of 5 bytes: skipped, not JSON")) << log;
  EXPECT_NE(std::string::npos, log.find("text message 2 of 14 bytes: skipped, partial document")) << log;
  EXPECT_NE(std::string::npos, log.find("binary message 3 of 4 bytes: skipped, not text")) << log;
  EXPECT_NE(std::string::npos, log.find("text message 4 of " + std::to_string(kDocument.size()) +
                                        " bytes: a complete statistics document")) << log;
  EXPECT_NE(std::string::npos, probe.Metrics().find("\ntavrin_probe_success 1\n"));
  EXPECT_NE(std::string::npos, probe.Metrics().find("tavrin_measurement_failed{member=\"cpu\"} 1"));
  // Later events change nothing.
  probe.Fail(200, "late");
  EXPECT_TRUE(probe.success());
}

TEST(ProbeSession, EndsAMessageThatOutgrowsItsBound) {
  ProbeSession probe(0);
  std::string piece(4096, 'x');
  size_t received = 0;
  bool over = false;
  // The 10 * kMaxMessage bound stops the loop if the session never gives up. The session must give
  // up within one 4096-byte piece past the limit.
  while (!over && received < 10 * kMaxMessage) {
    over = probe.Receive(1, piece.data(), piece.size(), false, false);
    received += piece.size();
  }
  EXPECT_TRUE(over);
  EXPECT_LE(received, kMaxMessage + piece.size());
  EXPECT_FALSE(probe.success());
  EXPECT_NE(std::string::npos, probe.debug().find("probe failed: message longer than 262144 bytes"))
      << probe.debug();
  EXPECT_NE(std::string::npos, probe.Metrics().find("\ntavrin_probe_success 0\n"));
}

TEST(ProbeSession, AFloodOfTextsGivesABoundedLog) {
  ProbeSession probe(0);
  // 100,000 messages are sent. Only the first 50 get lines of their own, so 100000 - 50 = 99950
  // are summed up in one line, followed by the failure at +2.000 s.
  for (int i = 0; i < 100000; i++) ASSERT_FALSE(probe.Receive(1, "{}", 2, true, false));
  probe.Fail(2, "time-out of 1.000 s reached");
  const std::string& log = probe.debug();
  EXPECT_LT(log.size(), 200u * kMaxLoggedMessages) << "debug lines grow without end";
  EXPECT_NE(std::string::npos, log.find("text message 50 of 2 bytes: skipped")) << log;
  EXPECT_EQ(std::string::npos, log.find("text message 51 of")) << log;
  EXPECT_NE(std::string::npos,
            log.find("99950 more messages skipped without a line of their own\n"
                     "  +2.000s probe failed: time-out of 1.000 s reached\n")) << log;
}

TEST(ProbeSession, DebugTextHasTheLinesThenTheMetrics) {
  ProbeSession probe(10);
  probe.Log(10, "connecting to 198.18.1.1 port 7081");
  probe.Fail(25, "time-out of 15.000 s reached");
  // Offsets are measured from the start time of 10 and right-aligned, so +0.000s and +15.000s line
  // up.
  EXPECT_EQ(
      "Logs for the probe:\n"
      "  +0.000s connecting to 198.18.1.1 port 7081\n"
      " +15.000s probe failed: time-out of 15.000 s reached\n"
      "\nMetrics that would have been returned:\n" + probe.Metrics(),
      probe.DebugText());
  EXPECT_NE(std::string::npos, probe.Metrics().find("tavrin_probe_duration_seconds 15\n"));
}

// From the table: "10" at limit 30 gives 9.5; "10" at limit 5 is capped at 5; "0.5" falls to the
// floor of 0.1; with no header the result is 15 at limit 30 and 10 at limit 10. Values that are
// not positive numbers, or carry a unit, give 15.
TEST(ProbeTimeout, TakesTheScrapeTimeOutLessHalfASecondWithinBounds) {
  struct Case {
    const char* header;  // nullptr: no header
    double limit, expected;
  } cases[] = {
      {nullptr, 30, 15},   {nullptr, 10, 10},   {"10", 30, 9.5},  {"10", 5, 5},
      {"2.5", 30, 2},      {"0.5", 30, 0.1},    {"0", 30, 15},    {"-3", 30, 15},
      {"abc", 30, 15},     {"10s", 30, 15},     {"", 30, 15},     {"nan", 30, 15},
      {"inf", 30, 15},     {"1e400", 30, 15},   {"5e-324", 30, 0.1}, {"1e-400", 30, 0.1},
      {"-5e-324", 30, 15}, {"-1e-400", 30, 15}, {"0e-400", 30, 15},
  };
  for (const Case& c : cases) {
    std::string header = c.header ? c.header : "";
    EXPECT_DOUBLE_EQ(c.expected, ProbeTimeout(c.header ? &header : nullptr, c.limit))
        << (c.header ? c.header : "(none)") << " limit " << c.limit;
  }
}

// Fields are counted after the last ')'. utime 250 plus stime 150 at 100 ticks gives 4.0 s. A
// start of 1000 ticks is 10 s after the boot time of 1700000000. 1024 pages of 4096 bytes give
// 4194304 bytes resident.
TEST(ParseProcStat, ReadsFieldsAfterTheCommandName) {
  // A command name with blanks and parentheses.
  std::string stat =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 3 0 1000 "
      "20971520 1024 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0";
  ProcessStat p;
  ASSERT_TRUE(ParseProcStat(stat, 1700000000, 100, 4096, &p));
  EXPECT_DOUBLE_EQ(4.0, p.cpu_seconds);
  EXPECT_DOUBLE_EQ(1700000010.0, p.start_time_seconds);
  EXPECT_DOUBLE_EQ(20971520.0, p.virtual_bytes);
  EXPECT_DOUBLE_EQ(4194304.0, p.resident_bytes);
  // A name without ')' fails, and so does a line with too few fields.
  EXPECT_FALSE(ParseProcStat("4242 (cut", 0, 100, 4096, &p));
  EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2", 0, 100, 4096, &p));
}

}  // namespace
}  // namespace tavrin
