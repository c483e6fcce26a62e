// top_fuzz.cpp -- the top pipeline's "avg1 avg5 avg15 total running sleeping
// zombie" line as the CPU probe reads it.
//
// Exactly seven pieces are read, any other count refused (a process named
// "zombie" adds pieces, and then the figures cannot be told apart); the
// averages are finite, whether written with a point or a comma; the task
// counts are whole; the value serialises with all nine members, or with
// "Uptime" and "Cores" alone when the line was refused.

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>

#include "SysStats.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  LoadFigures load;
  const bool read = parseLoadOutput(output, &load);
  FUZZ_CHECK(read == (CCommon::Tokenizer(output, ' ').size() == 7));
  for (double figure : {load.avg1, load.avg5, load.avg15}) FUZZ_CHECK(std::isfinite(figure));
  for (double count : {load.total, load.running, load.sleeping, load.zombie}) {
    FUZZ_CHECK(std::isfinite(count) && count == std::trunc(count));
  }

  // A decimal comma reads as the point it stands for.
  if (read && output.find('.') == std::string::npos) {
    LoadFigures pointed;
    FUZZ_CHECK(parseLoadOutput(CCommon::Replace(output, ',', '.'), &pointed));
    FUZZ_CHECK(pointed.avg1 == load.avg1 && pointed.avg5 == load.avg5 &&
               pointed.avg15 == load.avg15);
  }

  picojson::value value;
  FUZZ_CHECK(picojson::parse(value, cpuValue(1, 2, read ? &load : nullptr).serialize()).empty());
  FUZZ_CHECK(value.get<picojson::object>().size() == (read ? 9u : 2u));
  return 0;
}
