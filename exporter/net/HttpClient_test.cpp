// HttpClient_test.cpp -- a server's URL taken apart.

#include "net/HttpClient.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(ParseHttpUrl, TakesTheUrlApartAndRefusesWhatCannotGoIntoARequest) {
  const struct {
    const char* url;
    bool tls;
    const char* server;  // the address or name connected to
    int port;
    const char* host;    // the Host header
    const char* path;
  } kGood[] = {
      {"http://192.0.2.7/api/v1/write", false, "192.0.2.7", 80, "192.0.2.7", "/api/v1/write"},
      {"https://push.example", true, "push.example", 443, "push.example", "/"},
      {"https://push.example:8443/w?extra_label=a%3Db#x", true, "push.example", 8443,
       "push.example:8443", "/w?extra_label=a%3Db"},
      {"http://push.example:80/", false, "push.example", 80, "push.example", "/"},
      {"https://[2001:db8::1]:9443/api/v1/write", true, "2001:db8::1", 9443, "[2001:db8::1]:9443",
       "/api/v1/write"},
      {"http://push.example?x=1", false, "push.example", 80, "push.example", "/?x=1"},
  };
  for (const auto& c : kGood) {
    HttpUrl u;
    std::string err;
    ASSERT_TRUE(ParseHttpUrl(c.url, "--push.url", &u, &err)) << c.url << ": " << err;
    EXPECT_EQ(c.tls, u.tls) << c.url;
    EXPECT_EQ(c.server, u.server.host) << c.url;
    EXPECT_EQ(c.port, u.server.port) << c.url;
    EXPECT_EQ(c.host, u.host) << c.url;
    EXPECT_EQ(c.path, u.path) << c.url;
  }
  const struct {
    std::string url;
    const char* why;
  } kBad[] = {
      {"ftp://push.example/", "must start with http:// or https://"},
      {"push.example/api/v1/write", "must start with http:// or https://"},
      {"https://user:secret@push.example/", "carries credentials"},
      {"http:///api/v1/write", "--push.url:"},
      {"http://push.example:99999/", "--push.url:"},
      {"http://push.example/a b", "cannot go into a request"},
      {"http://push.example/a\r\nX-Injected: 1", "cannot go into a request"},
      {std::string("http://push.example/a\0b", 23), "cannot go into a request"},
      // Without brackets the last group of an IPv6 address would pass for a port.
      {"http://2001:db8::1/api/v1/write", "must be in brackets"},
      {"http://2001:db8::1:8428/api/v1/write", "must be in brackets"},
      {"http://::1/", "must be in brackets"},
  };
  for (const auto& c : kBad) {
    HttpUrl u;
    std::string err;
    EXPECT_FALSE(ParseHttpUrl(c.url, "--push.url", &u, &err)) << c.url;
    EXPECT_NE(std::string::npos, err.find(c.why)) << c.url << ": " << err;
  }
}

}  // namespace
}  // namespace tavrin
