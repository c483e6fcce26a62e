// Document.cpp -- a JSON document from outside: its nesting measured, then
// parsed.

#include "probe/Document.h"

#include <algorithm>
#include <exception>

namespace tavrin {

int Nesting(const char* text, size_t length, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return limit + 1;
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

bool ReadDocument(const std::string& text, picojson::value* out, std::string* why) {
  if (Nesting(text.data(), text.size(), kMaxNesting) > kMaxNesting) {
    *why = "nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  std::string err;
  try {
    const char* end = picojson::parse(*out, text.data(), text.data() + text.size(), &err);
    if (err.empty()) {
      for (; end != text.data() + text.size(); ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') {
          err = "text after the JSON value";
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // picojson throws on numbers beyond a double's range (1e999).
    err = "a number out of range";
  }
  if (!err.empty()) {
    // picojson ends its message with " near: " and the text that follows the
    // error, raw bytes included; the caller shows the text itself, printably.
    size_t cut = std::min(err.find('\n'), err.find(" near: "));
    *why = "not JSON: " + err.substr(0, cut);
    return false;
  }
  return true;
}

}  // namespace tavrin
