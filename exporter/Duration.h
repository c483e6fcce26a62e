// Duration.h -- Prometheus' duration syntax ("15s", "1m", "2h", "1h30m").

#ifndef TAVRIN_EXPORTER_DURATION_H
#define TAVRIN_EXPORTER_DURATION_H

#include <cstdint>
#include <string>

namespace tavrin {

// Parses text as a duration in Prometheus' syntax: one or more integer-unit
// pairs with units in falling order, each at most once (y, w, d, h, m, s,
// ms; a year is 365 days), or "0". Sets *milliseconds and returns true, or
// returns false and says why in *err (one line).
bool ParseDuration(const std::string& text, int64_t* milliseconds, std::string* err);

}  // namespace tavrin

#endif
