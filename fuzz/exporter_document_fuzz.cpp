// exporter_document_fuzz.cpp -- the reader of the JSON documents that come
// from outside (a monitor's statistics document).
//
// Whatever the text, the reader never recurses deeper than its bound: a text
// nested deeper is refused before picojson parses it, and a document it
// reads is never nested deeper than the bound. A document read once reads
// again, from its own serialisation, to the same value.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "probe/Document.h"
#include "fuzz_check.h"

namespace {

int Depth(const picojson::value& v) {
  int deepest = 0;
  if (v.is<picojson::array>()) {
    for (const picojson::value& e : v.get<picojson::array>()) {
      int d = Depth(e);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  if (v.is<picojson::object>()) {
    for (const auto& member : v.get<picojson::object>()) {
      int d = Depth(member.second);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const int nesting = tavrin::Nesting(text.data(), text.size(), tavrin::kMaxNesting);
  FUZZ_CHECK(nesting >= 0 && nesting <= tavrin::kMaxNesting + 1);
  // A lower limit stops sooner, never later.
  FUZZ_CHECK(tavrin::Nesting(text.data(), text.size(), 2) == (nesting > 2 ? 3 : nesting));

  picojson::value value;
  std::string why;
  const bool read = tavrin::ReadDocument(text, &value, &why);
  if (nesting > tavrin::kMaxNesting) {
    FUZZ_CHECK(!read && why.compare(0, 20, "nested deeper than 1") == 0);
  }
  if (!read) {
    FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(Depth(value) <= nesting);
  const std::string again = value.serialize();
  picojson::value reread;
  FUZZ_CHECK(tavrin::ReadDocument(again, &reread, &why));
  FUZZ_CHECK(reread.serialize() == again);
  return 0;
}
