// StoreAnswer.h -- the store's answers to the desk's reads, read one series
// at a time.
//
// The query API answers {"status":"success","data":{"resultType":...,
// "result":[...]}}, where each item is a series with its labels ("metric")
// and one sample ("value", an instant query) or many ("values", a range
// query), each [time, "value"]. The answer comes from outside like anything
// else: it is measured for nesting first (Document.h) and then read with
// picojson one item of "result" at a time, so a large answer is never held
// as a whole tree (10 000 appliances' loss ratios are about 2 MB of JSON and
// would be ten times that as picojson values).

#ifndef TAVRIN_EXPORTER_STORE_ANSWER_H
#define TAVRIN_EXPORTER_STORE_ANSWER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// At most this many points per series of a range answer are read (the desk
// asks for at most 10 081); a series with more makes the answer garbage.
constexpr size_t kMaxSeriesPoints = 20000;

struct StoreSeries {
  std::vector<std::pair<std::string, std::string>> labels;  // as the answer orders them
  std::vector<std::pair<double, double>> points;  // (seconds, value); value NaN for "NaN"

  // The label's value, or null.
  const std::string* Label(const std::string& name) const;
};

// Reads body, an answer of the query API. Each series is handed to each as
// soon as it is read; each returning false stops the reading. Returns false
// with a one-line reason in *why when the answer is not a success: the
// store's own error ("the store refused the query: ..."), not JSON, nested
// too deeply, or not of the API's form; *why is empty when each stopped it.
// When the store said why it refused, its own words (printable, cut) also go
// to *refusal, if given.
bool ReadStoreAnswer(const std::string& body, const std::function<bool(StoreSeries&)>& each,
                     std::string* why, std::string* refusal = nullptr);

}  // namespace tavrin

#endif
