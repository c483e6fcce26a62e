/*
 * Table-driven tests for ParseTarget's accepted forms and its one-line refusal reasons, for
 * AllowList matching of IPv4, IPv6 and IPv4-mapped addresses and its refusal of bad CIDR text, and
 * for ParseProbeQuery, ParseQuery, DashboardFile and ParseListenAddress. Each test walks an array
 * of cases and streams the case text into every failure message, so a failing row names itself.
 */
#include "net/Target.h"

#include <gtest/gtest.h>

#include "web/Request.h"

namespace tavrin {
namespace {

// Each row gives the stored host (brackets removed, a trailing dot kept), the port (7081 when none
// is given) and whether the host is an address literal; 65535 checks the top of the port range.
TEST(ParseTarget, AcceptsHostsAddressesAndPorts) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool literal;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", 7081, true},
      {"192.0.2.10:9", "192.0.2.10", 9, true},
      {"appliance-7.example.net", "appliance-7.example.net", 7081, false},
      {"appliance-7.example.net.:65535", "appliance-7.example.net.", 65535, false},
      {"localhost:7081", "localhost", 7081, false},
      {"[2001:db8::1]:8000", "2001:db8::1", 8000, true},
      {"[2001:db8::1]", "2001:db8::1", 7081, true},
      {"2001:db8::1", "2001:db8::1", 7081, true},
  };
  for (const Case& c : cases) {
    Target t;
    std::string err;
    // ASSERT stops at the first refused row and prints its reason, since the field checks after it
    // would only repeat the failure.
    ASSERT_TRUE(ParseTarget(c.text, &t, &err)) << c.text << ": " << err;
    EXPECT_EQ(c.host, t.host) << c.text;
    EXPECT_EQ(c.port, t.port) << c.text;
    EXPECT_EQ(c.literal, t.literal) << c.text;
  }
}

TEST(ParseTarget, RefusesWhatIsNoHostWithAOneLineReason) {
  // Rows are std::string so the NUL case keeps all five bytes: ParseAddress refuses the embedded
  // NUL and ValidHostName then rejects that byte.
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "target is empty"},
      {"http://192.0.2.10", "target has a scheme"},
      {"ws://192.0.2.10:7081/", "target has a scheme"},
      {"admin:secret@192.0.2.10", "target has user info"},
      {"192.0.2.10/stats", "target has a path"},
      {"192.0.2.10?x=1", "target has a query or fragment"},
      {"192.0.2.10:", "target has an empty port"},
      {"192.0.2.10:0", "target port is not a number from 1 to 65535"},
      {"192.0.2.10:65536", "target port is not a number from 1 to 65535"},
      {"192.0.2.10:-1", "target port is not a number from 1 to 65535"},
      {"192.0.2.10:http", "target port is not a number from 1 to 65535"},
      {"192.0.2.10:7081:1", "target has several ':'"},
      {"300.0.2.10", "target host is not a valid IPv4 address"},
      {"bad_host", "target host holds a character a host name cannot hold"},
      {"b\xc3\xa4r.example", "target host holds a character a host name cannot hold"},
      {"a b", "target host holds a character a host name cannot hold"},
      {"evil\r\nHost", "target host holds a character a host name cannot hold"},
      {std::string("nul\0x", 5), "target host holds a character a host name cannot hold"},
      {"-leading.example", "target host has a label that starts or ends with a hyphen"},
      {"a..b", "target host has an empty label"},
      {std::string(64, 'a') + ".example", "target host has a label longer than 63 characters"},
      {"[192.0.2.10]:7081", "target has brackets around something not an IPv6 address"},
      {"[2001:db8::1", "target has an unclosed '['"},
      {"[2001:db8::1]x", "target has text after ']'"},
  };
  for (const Case& c : cases) {
    Target t;
    std::string err;
    EXPECT_FALSE(ParseTarget(c.text, &t, &err)) << c.text;
    // The reason only has to start err, because err goes on with a colon and the quoted text.
    EXPECT_EQ(0u, err.find(c.reason)) << c.text << " gave: " << err;
    // The CR and LF rows show Quote escapes them, so every reason stays one line.
    EXPECT_EQ(std::string::npos, err.find('\n')) << "one line: " << err;
    EXPECT_EQ(std::string::npos, err.find('\r')) << "one line: " << err;
  }
}

TEST(AllowList, AllowsOnlyItsBlocks) {
  AllowList allow;
  Address a;
  ASSERT_TRUE(ParseAddress("203.0.113.200", &a));
  // The same Address is reused below, each row overwriting it through ParseAddress.
  EXPECT_TRUE(allow.Allows(a)) << "an empty list allows everything";
  std::string err;
  ASSERT_TRUE(allow.Add("198.18.0.0/15", &err)) << err;
  // With no prefix the block is a /32 and holds only this one address.
  ASSERT_TRUE(allow.Add("192.0.2.10", &err)) << err;
  // For /33, byte 4 is compared under mask 0x80; 2001:db8:8000::1 has 0x80 there while the block
  // has 0x00, so it is refused.
  ASSERT_TRUE(allow.Add("2001:db8::/33", &err)) << err;
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"198.18.0.1", true},        {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.17.255.255", false},   {"192.0.2.10", true},     {"192.0.2.11", false},
      {"2001:db8::5", true},       {"2001:db8:8000::1", false},
      {"::ffff:198.18.3.4", true}, {"::ffff:10.0.0.1", false}, {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ParseAddress(c.address, &a)) << c.address;
    EXPECT_EQ(c.allowed, allow.Allows(a)) << c.address;
  }
  // Rows in order: a prefix above 32, an empty prefix, a host name, a prefix above 128, and a
  // prefix that is not digits.
  for (const char* bad : {"198.18.0.0/33", "198.18.0.0/", "example.net/8", "::/129", "1.2.3.4/x"}) {
    EXPECT_FALSE(allow.Add(bad, &err)) << bad;
    EXPECT_NE(std::string::npos, err.find("--probe.allow")) << err;
  }
}

TEST(ParseProbeQuery, TakesTargetAndDebug) {
  ProbeRequest r;
  std::string err;
  // %3A decodes to a colon, so target_text holds the decoded text and the port comes out as 7082.
  ASSERT_TRUE(ParseProbeQuery("target=192.0.2.10%3A7082&debug=true", &r, &err)) << err;
  EXPECT_EQ("192.0.2.10:7082", r.target_text);
  EXPECT_EQ(7082, r.target.port);
  EXPECT_TRUE(r.debug);
  // r is reused, so this parse must clear the debug left true by the first one; the unknown module
  // parameter is not refused.
  ASSERT_TRUE(ParseProbeQuery("module=x&target=appliance.example", &r, &err)) << err;
  EXPECT_FALSE(r.debug);

  struct Case {
    const char* query;
    const char* reason;
  } cases[] = {
      {"", "target parameter is missing"},
      {"debug=true", "target parameter is missing"},
      {"target=a&target=b", "target parameter given more than once"},
      {"target=192.0.2.10&debug=yes", "debug parameter must be true or false"},
      {"target=192.0.2.10%2Fx", "target has a path"},
      {"target=a%26debug%3Dtrue", "target host holds a character"},
      {"target=", "target is empty"},
  };
  // The %26 and %3D row decodes into the target value, not into a second debug parameter, so the
  // host check refuses it.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseProbeQuery(c.query, &r, &err)) << c.query;
    EXPECT_EQ(0u, err.find(c.reason)) << c.query << " gave: " << err;
  }
}

// The one parser every route's query goes through.
TEST(ParseQuery, DecodesEachParameterOnceAndRefusesOneGivenTwice) {
  QueryParams p;
  std::string err;
  // Both %20 and + become a space, the empty segment between the two ampersands is skipped, and a
  // name with no equals sign gets an empty value.
  ASSERT_TRUE(ParseQuery("q=shop%20berlin&page=2&&flag&instance=a%26b%3Dc+d", &p, &err)) << err;
  QueryParams want = {{"q", "shop berlin"}, {"page", "2"}, {"flag", ""}, {"instance", "a&b=c d"}};
  EXPECT_EQ(want, p);
  // QueryParam looks a name up by exact case.
  ASSERT_NE(nullptr, QueryParam(p, "flag"));
  EXPECT_EQ(nullptr, QueryParam(p, "Flag"));
  const struct {
    const char* query;
    const char* reason;
  } kCases[] = {
      {"target=a&target=b", "target parameter given more than once"},
      {"q=a&debug=1&q=", "q parameter given more than once"},
      // Encoded or not, a name is one name.
      {"target=a&%74arget=b", "target parameter given more than once"},
      {"x%0Ay=1&x%0Ay=2", "\"x\\x0ay\" parameter given more than once"},
  };
  // Here err is compared whole; names are decoded before the duplicate check, and one with a
  // control byte is quoted with \xNN escapes.
  for (const auto& c : kCases) {
    EXPECT_FALSE(ParseQuery(c.query, &p, &err)) << c.query;
    EXPECT_EQ(c.reason, err) << c.query;
  }
}

// Only these exact paths map to files; the root serves index.html and /fleet serves fleet.html.
TEST(DashboardFile, ServesExactlyTheDashboardsFiles) {
  std::string file, type;
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
      {"/uplot/uPlot.iife.min.js", "uplot/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/uplot/uPlot.min.css", "uplot/uPlot.min.css", "text/css; charset=utf-8"},
      {"/cards.js", "cards.js", "text/javascript; charset=utf-8"},
      {"/fleet", "fleet.html", "text/html; charset=utf-8"},
      {"/appliance", "appliance.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(DashboardFile(c.path, &file, &type)) << c.path;
    EXPECT_EQ(c.file, file);
    EXPECT_EQ(c.type, type);
  }
  // Refused: a dot-dot path, the uplot directory with and without its slash, a source map, an
  // unknown name, the empty path, and the .html names themselves.
  for (const char* path : {"/../etc/passwd", "/uplot/", "/uplot", "/dashboard.js.map", "/x", "",
                           "/fleet.html", "/fleet/", "/appliance.html"})
    EXPECT_FALSE(DashboardFile(path, &file, &type)) << path;
}

TEST(ParseListenAddress, SplitsHostAndPort) {
  std::string host, err;
  int port = 0;
  ASSERT_TRUE(ParseListenAddress(":9781", &host, &port, &err));
  // A listen address that starts with a colon gives an empty host and only a port.
  EXPECT_EQ("", host);
  EXPECT_EQ(9781, port);
  // IPv4-mapped: libwebsockets' socket is IPv6, and a plain IPv4 address
  // would bind it to every address.
  ASSERT_TRUE(ParseListenAddress("127.0.0.1:9000", &host, &port, &err));
  EXPECT_EQ("::ffff:127.0.0.1", host);
  ASSERT_TRUE(ParseListenAddress("[::1]:9000", &host, &port, &err));
  EXPECT_EQ("::1", host);
  // Refused: a port without its colon, a colon without a port, a port above 65535, a host name,
  // and a port that is not digits.
  for (const char* bad : {"9781", ":", ":99999", "host.example:80", ":x"})
    EXPECT_FALSE(ParseListenAddress(bad, &host, &port, &err)) << bad;
}

}  // namespace
}  // namespace tavrin
