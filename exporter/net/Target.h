// Target.h -- what a /probe request may point the exporter at.
//
// A target is HOST or HOST:PORT (port 7081 when none is given), where HOST is
// a host name, an IPv4 address or an IPv6 address in brackets. Anything a URL
// could carry besides (scheme, user info, path, query) is refused with a
// one-line reason, and so is a host a name cannot hold. These functions take
// bytes and never touch the network, so fuzz targets call them directly.

#ifndef TAVRIN_EXPORTER_TARGET_H
#define TAVRIN_EXPORTER_TARGET_H

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

constexpr uint16_t kDefaultPort = 7081;

struct Address {
  int family = 0;           // AF_INET or AF_INET6; 0 when not an address
  uint8_t bytes[16] = {};   // network order; 4 used for AF_INET

  std::string ToString() const;
};

struct Target {
  std::string host;         // as given, without brackets
  uint16_t port = kDefaultPort;
  bool literal = false;     // host is an IP address literal
  Address address;          // set when literal
};

// Parses text as a probe target; on failure returns false and sets *err to
// one line saying what is wrong ("target has a path: ...").
bool ParseTarget(const std::string& text, Target* target, std::string* err);

// Parses an IPv4 or IPv6 address literal (no brackets).
bool ParseAddress(const std::string& text, Address* address);

// The --probe.allow list: CIDR blocks such as 198.18.0.0/15 or 2001:db8::/32.
// An empty list allows everything.
class AllowList {
 public:
  bool Add(const std::string& cidr, std::string* err);
  bool Allows(const Address& address) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    Address address;
    int prefix;
  };
  std::vector<Block> blocks_;
};

}  // namespace tavrin

#endif
