// Document_test.cpp -- the nesting bound of the document reader.

#include "probe/Document.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

std::string Nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; i++) text += open;
  for (int i = 0; i < depth; i++) text += close;
  return text;
}

TEST(ReadDocument, RefusesNestingDeeperThanTheBoundBeforeParsing) {
  struct Case {
    std::string text;
    bool read;
    const char* reason;  // the start of why, when not read
  } cases[] = {
      {Nested(16, "{\"\":", "}"), false, "not JSON"},  // no innermost value
      {Nested(15, "{\"\":", "}").insert(15 * 4, "{}"), true, ""},
      {Nested(16, "[", "]"), true, ""},
      {Nested(17, "[", "]"), false, "nested deeper than 16 levels"},
      {Nested(16, "{\"\":", "}").insert(16 * 4, "{}"), false, "nested deeper than 16 levels"},
      // The case that overflowed picojson's recursion: objects are not
      // bounded by picojson 1.3 itself.
      {Nested(60000, "{\"\":", "}"), false, "nested deeper than 16 levels"},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"{\"a\":\"" + std::string(100, '{') + "\\\"" + std::string(100, '[') + "\"}", true, ""},
      // Unbalanced closing brackets do not lower the count below zero.
      {"]]]]" + Nested(17, "[", "]"), false, "nested deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    picojson::value value;
    std::string why;
    EXPECT_EQ(c.read, ReadDocument(c.text, &value, &why)) << c.text.substr(0, 80) << ": " << why;
    if (!c.read) {
      EXPECT_EQ(0u, why.find(c.reason)) << c.text.substr(0, 80) << " gave " << why;
    }
  }
}

TEST(Nesting, StopsCountingPastTheLimit) {
  EXPECT_EQ(0, Nesting("1", 1, 16));
  EXPECT_EQ(3, Nesting("[{\"a\":[]}]", 10, 16));
  EXPECT_EQ(17, Nesting(Nested(100000, "[", "]").data(), 200000, 16));
}

}  // namespace
}  // namespace tavrin
