// Document.h -- the one reader of the JSON documents that come from outside:
// a monitor's statistics document, and what later readers of the same
// documents take in.
//
// picojson parses by recursion, and Debian's picojson 1.3 bounds the depth
// of arrays but not of objects: 60 000 nested objects ({"":{"":...}}, 240 KB,
// under a probe's message limit) overflow the stack. So the text's nesting is
// measured first, by a flat scan, and a text nested deeper than any document
// we read can be is refused before picojson sees it.

#ifndef TAVRIN_EXPORTER_DOCUMENT_H
#define TAVRIN_EXPORTER_DOCUMENT_H

#include <picojson.h>

#include <cstddef>
#include <string>

namespace tavrin {

// The deepest nesting of objects and arrays a document may have. A
// statistics document has 3 (document, category, member).
constexpr int kMaxNesting = 16;

// The depth of the deepest object or array in text, counted by a flat scan
// that skips strings; it stops counting once the depth passes limit and then
// returns limit + 1. Text that is no JSON gets a number too: picojson, which
// stops at the first error, never nests deeper than this.
int Nesting(const char* text, size_t length, int limit);

// Parses text as one JSON value followed by nothing but blanks. Returns
// false, with a one-line reason in *why, when it is nested deeper than
// kMaxNesting, is no JSON, or has something after the value.
bool ReadDocument(const std::string& text, picojson::value* out, std::string* why);

}  // namespace tavrin

#endif
