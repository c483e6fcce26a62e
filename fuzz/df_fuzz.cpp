// df_fuzz.cpp -- the df pipeline's "USED AVAIL" line as the disk probe reads it.
//
// Two figures or more read as whole, finite numbers (df prints whole units of
// GiB); fewer than two pieces are refused; the value serialises to the object
// with "Used" and "Free".

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>

#include "SysStats.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  DiskUsage disk;
  const bool read = parseDiskOutput(output, &disk);
  FUZZ_CHECK(read == (CCommon::Tokenizer(output, ' ').size() >= 2));
  if (!read) {
    FUZZ_CHECK(disk.used == 0 && disk.free == 0);
    return 0;
  }
  for (double figure : {disk.used, disk.free}) {
    FUZZ_CHECK(std::isfinite(figure) && figure == std::trunc(figure));
  }

  picojson::value value;
  FUZZ_CHECK(picojson::parse(value, diskValue(disk).serialize()).empty());
  const picojson::object& usage = value.get<picojson::object>();
  FUZZ_CHECK(usage.size() == 2 && usage.count("Used") && usage.count("Free"));
  return 0;
}
