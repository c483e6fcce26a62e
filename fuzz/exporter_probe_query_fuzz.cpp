// exporter_probe_query_fuzz.cpp -- the query string of a /probe request and
// the dashboard's paths.
//
// An accepted query names exactly the target that its decoded "target"
// parameter reads as; a refused one has a one-line reason (the 400 answer).
// Percent-decoding never grows a text, leaves text without '%' and '+' as it
// is, and undoes the encoding of every byte. Only the dashboard's own files
// are served, none outside its folder.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "web/Request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);

  tavrin::ProbeRequest request;
  std::string err;
  if (tavrin::ParseProbeQuery(query, &request, &err)) {
    tavrin::Target target;
    std::string target_err;
    FUZZ_CHECK(tavrin::ParseTarget(request.target_text, &target, &target_err));
    FUZZ_CHECK(target.host == request.target.host && target.port == request.target.port);
    FUZZ_CHECK(query.find("target") != std::string::npos || query.find('%') != std::string::npos);
  } else {
    FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
  }

  const std::string decoded = tavrin::PercentDecode(query);
  FUZZ_CHECK(decoded.size() <= query.size());
  if (query.find_first_of("%+") == std::string::npos) FUZZ_CHECK(decoded == query);
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : query) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  FUZZ_CHECK(tavrin::PercentDecode(encoded) == query);

  std::string file, type;
  if (tavrin::DashboardFile(query, &file, &type)) {
    FUZZ_CHECK(file.find("..") == std::string::npos && !file.empty() && file[0] != '/');
    FUZZ_CHECK(type.find("charset=utf-8") != std::string::npos);
  }
  return 0;
}
