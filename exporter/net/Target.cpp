// Target.cpp -- probe targets and the address allow-list.

#include "net/Target.h"

#include <arpa/inet.h>

#include <cstring>

namespace tavrin {

// inet_ntop runs only for the two known families; any other family, including the default 0,
// leaves text empty and returns an empty string.
std::string Address::ToString() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET || family == AF_INET6) inet_ntop(family, bytes, text, sizeof text);
  return text;
}

bool ParseAddress(const std::string& text, Address* address) {
  // The result goes into a local copy and reaches *address only on success, so a failed parse
  // leaves the caller's Address unchanged.
  Address a;
  if (text.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return false;
  }
  *address = a;
  return true;
}

namespace {

// A printable, bounded rendering of untrusted text for a one-line reason.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // At most the first 80 bytes are rendered; a 100-byte text gives 80 rendered bytes plus "..."
  // inside the quotes.
  for (size_t i = 0; i < text.size() && i < 80; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Control bytes, bytes from 0x7F up (so every UTF-8 byte), the quote and the backslash become
    // \x and two lowercase hex digits, so CR 0x0D becomes \x0d and the reason stays on one line.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 80) out += "...";
  return out + "\"";
}

// Always returns false so a caller can return Fail(...) directly; err may be null, and otherwise
// gets why, a colon and the quoted text.
bool Fail(std::string* err, const std::string& why, const std::string& text) {
  if (err) *err = why + ": " + Quote(text);
  return false;
}

// RFC 1123 host name: labels of letters, digits and hyphens, 1 to 63
// characters, not starting or ending with a hyphen; 253 characters at most;
// one trailing dot allowed.
bool ValidHostName(const std::string& host, std::string* why) {
  std::string name = host;
  // Only one trailing dot is dropped, so a.b. checks as a.b while a.b.. keeps a dot and fails on
  // an empty last label; the 253 limit counts without that dot.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) {
    *why = "target has an empty host";
    return false;
  }
  if (name.size() > 253) {
    *why = "target host is longer than 253 characters";
    return false;
  }
  size_t start = 0;
  // Each pass checks one label up to the next dot; after the last label, start becomes size()+1
  // and the loop ends, and a leading dot or two dots in a row give a zero-length label.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    size_t length = end - start;
    if (length == 0) {
      *why = "target host has an empty label";
      return false;
    }
    if (length > 63) {
      *why = "target host has a label longer than 63 characters";
      return false;
    }
    for (size_t i = start; i < end; i++) {
      char c = name[i];
      // Only ASCII letters, digits and hyphens pass, so underscores, spaces, CR, LF, NUL and bytes
      // from 0x80 up all fail here.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
      if (!ok) {
        *why = "target host holds a character a host name cannot hold";
        return false;
      }
    }
    if (name[start] == '-' || name[end - 1] == '-') {
      *why = "target host has a label that starts or ends with a hyphen";
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool ParseTarget(const std::string& text, Target* target, std::string* err) {
  if (text.empty()) return Fail(err, "target is empty", text);
  if (text.size() > 300) return Fail(err, "target is longer than 300 characters", text);
  if (text.find("://") != std::string::npos)
    return Fail(err, "target has a scheme; give HOST or HOST:PORT", text);
  if (text.find('@') != std::string::npos) return Fail(err, "target has user info", text);
  if (text.find('/') != std::string::npos) return Fail(err, "target has a path", text);
  if (text.find_first_of("?#") != std::string::npos)
    return Fail(err, "target has a query or fragment", text);

  Target t;
  std::string host;
  std::string port;
  bool has_port = false;
  // Between the brackets must be an IPv6 address, and anything after ']' must be a colon and a
  // port.
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return Fail(err, "target has an unclosed '['", text);
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(err, "target has text after ']'", text);
      port = rest.substr(1);
      has_port = true;
    }
    Address a;
    if (!ParseAddress(host, &a) || a.family != AF_INET6)
      return Fail(err, "target has brackets around something not an IPv6 address", text);
  } else {
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
      // Several colons: only a bare IPv6 address, which has no port.
      Address a;
      if (!ParseAddress(text, &a))
        return Fail(err, "target has several ':'; write an IPv6 address as [ADDRESS]:PORT", text);
      host = text;
    } else if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      has_port = true;
    } else {
      host = text;
    }
  }

  if (has_port) {
    if (port.empty()) return Fail(err, "target has an empty port", text);
    // At most five digits keeps stoul from throwing or overflowing, and a sign as in -1 fails the
    // digit test; leading zeros pass, so 0080 gives port 80.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return Fail(err, "target port is not a number from 1 to 65535", text);
    unsigned long value = std::stoul(port);
    if (value < 1 || value > 65535)
      return Fail(err, "target port is not a number from 1 to 65535", text);
    t.port = static_cast<uint16_t>(value);
  }

  // An address literal skips the host-name rules and is marked literal; any other host must pass
  // them.
  if (ParseAddress(host, &t.address)) {
    t.literal = true;
  } else {
    std::string why;
    if (!ValidHostName(host, &why)) return Fail(err, why, text);
    // All digits and dots but not an address (300.1.2.3, 1.2.3): no name
    // looks like that, and getaddrinfo would read some of them as numbers.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
      return Fail(err, "target host is not a valid IPv4 address", text);
  }
  // host is kept as given, without brackets and with any trailing dot, and *target is written only
  // on success; t.port stays kDefaultPort when no port was given.
  t.host = host;
  *target = t;
  return true;
}

bool AllowList::Add(const std::string& cidr, std::string* err) {
  // Without a slash, substr(0, npos) takes the whole text and the prefix stays at the full width,
  // so a lone address becomes a /32 or /128 block.
  size_t slash = cidr.find('/');
  Block block;
  if (!ParseAddress(cidr.substr(0, slash), &block.address)) {
    if (err) *err = "--probe.allow: not an address or CIDR block: " + Quote(cidr);
    return false;
  }
  int max = block.address.family == AF_INET ? 32 : 128;
  block.prefix = max;
  if (slash != std::string::npos) {
    std::string bits = cidr.substr(slash + 1);
    // At most three digits keeps stoi in range, and the prefix may not exceed 32 for IPv4 or 128
    // for IPv6.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(bits) > max) {
      if (err) *err = "--probe.allow: bad prefix length in " + Quote(cidr);
      return false;
    }
    block.prefix = std::stoi(bits);
  }
  blocks_.push_back(block);
  return true;
}

bool AllowList::Allows(const Address& address) const {
  if (blocks_.empty()) return true;
  Address a = address;
  // An IPv4-mapped IPv6 address is the IPv4 address it maps.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && memcmp(a.bytes, mapped, 12) == 0) {
    Address v4;
    v4.family = AF_INET;
    memcpy(v4.bytes, a.bytes + 12, 4);
    a = v4;
  }
  for (const Block& b : blocks_) {
    if (b.address.family != a.family) continue;
    // Whole prefix bytes compare with memcmp, then the leftover bits under a mask: for /15, full
    // is 1, rest is 7 and the mask is 0xFE, so a second byte of 19 (0x13) matches 18 (0x12) and 20
    // (0x14) does not.
    int full = b.prefix / 8;
    int rest = b.prefix % 8;
    if (memcmp(b.address.bytes, a.bytes, full) != 0) continue;
    if (rest) {
      // The shift happens in int and the cast truncates it, so rest 1 gives 0x7F80, kept as 0x80.
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((b.address.bytes[full] & mask) != (a.bytes[full] & mask)) continue;
    }
    return true;
  }
  // The first matching block allows the address; if none match, a list that is not empty refuses
  // it.
  return false;
}

}  // namespace tavrin
