// exporter_store_answer_fuzz.cpp -- the desk's reading of a store's answer:
// the query API's JSON folded into the fleet table and an appliance's page,
// and a name from a browser written as a PromQL string literal.
//
// The first byte picks the fleet column or the appliance's read the rest is
// an answer to. A refused answer has a one-line reason of bounded length; an
// accepted one makes answers that are JSON (picojson reads them) and hold no
// raw '<', '>', '&' or control byte, whatever the labels held; the table
// keeps its bounds. A name's literal ends only at its own last quote.

#include <picojson.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "desk/Fleet.h"
#include "desk/History.h"
#include "desk/StoreAnswer.h"
#include "desk/StoreQuery.h"
#include "fuzz_check.h"

namespace {

void CheckJson(const std::string& text) {
  picojson::value v;
  std::string err = picojson::parse(v, text);
  FUZZ_CHECK(err.empty());
  for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&' && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  tavrin::FleetTable table;
  tavrin::ApplianceHistory history("a", tavrin::DefaultHistoryRange(), 1797146640);
  const auto column = static_cast<tavrin::FleetColumn>(pick % tavrin::kFleetColumns);
  const auto chart = static_cast<tavrin::HistoryChart>(pick % tavrin::kHistoryCharts);
  const auto now = static_cast<tavrin::ApplianceInstant>(pick % tavrin::kApplianceInstants);
  std::string why;
  bool ok = tavrin::ReadStoreAnswer(body,
                                    [&](tavrin::StoreSeries& s) {
                                      table.Take(column, s);
                                      history.TakeChart(chart, s);
                                      history.TakeNow(now, s);
                                      return true;
                                    },
                                    &why);
  if (!ok) {
    FUZZ_CHECK(!why.empty() && why.size() < 400);
    FUZZ_CHECK(why.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }
  table.Finish();
  FUZZ_CHECK(table.size() <= tavrin::kMaxFleetRows);
  CheckJson(table.CountsJson());
  CheckJson("{" + table.PageJson(tavrin::FleetView()) + "}");
  CheckJson(history.Json(""));

  const std::string literal = tavrin::PromQLString(body);
  FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  for (size_t i = 1; i + 1 < literal.size(); i++) {
    unsigned char c = static_cast<unsigned char>(literal[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == '\\') {
      i++;  // an escape: the quote or backslash after it is part of it
    } else {
      FUZZ_CHECK(c != '"');
    }
  }
  return 0;
}
