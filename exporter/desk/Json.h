// Json.h -- writing the desk's JSON answers.
//
// The answers hold text from the store, which came from appliances: every
// string goes through JsonString, which makes it valid UTF-8 and escapes, on
// top of what JSON needs, '<', '>' and '&', so no byte of it reads as markup
// should the answer ever be looked at as HTML. Numbers that are not finite
// are written as null (JSON has no NaN).

#ifndef TAVRIN_EXPORTER_JSON_H
#define TAVRIN_EXPORTER_JSON_H

#include <string>

namespace tavrin {

// text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

// v as a JSON number: whole numbers up to 2^53 without a fraction, others
// with digits significant digits (13 keep a time's milliseconds); null when
// v is not finite.
std::string JsonNumber(double v, int digits = 13);

}  // namespace tavrin

#endif
