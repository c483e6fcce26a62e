// StoreAnswer.cpp -- the query API's JSON read item by item, with picojson's
// parse contexts (its own way to read without building the whole tree).

#include "desk/StoreAnswer.h"

#include <picojson.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "probe/Document.h"
#include "probe/Probe.h"

namespace tavrin {

namespace {

// Where each context is in the answer.
struct Reading {
  const std::function<bool(StoreSeries&)>* each;
  std::string status, error, error_type;
  bool saw_result = false;
  std::string bad;       // why an item is not a series
  bool stopped = false;  // each said stop
};

// A string member; anything else is refused.
class StringContext : public picojson::deny_parse_context {
 public:
  explicit StringContext(std::string* out) : out_(out) {}
  template <typename Iter>
  bool parse_string(picojson::input<Iter>& in) {
    return picojson::_parse_string(*out_, in);
  }
  bool parse_object_stop() { return false; }

 private:
  std::string* out_;
};

// A member the desk does not read ("stats", "warnings", ...): parsed and
// dropped.
template <typename Iter>
bool Skip(picojson::input<Iter>& in) {
  picojson::null_parse_context skip(kMaxNesting);
  return picojson::_parse(skip, in);
}

double SampleValue(const picojson::value& v) {
  // The API writes values as strings: "0.25", "NaN", "+Inf".
  if (!v.is<std::string>()) return NAN;
  const std::string& s = v.get<std::string>();
  char* end = nullptr;
  double d = strtod(s.c_str(), &end);
  return end && *end == '\0' && !s.empty() ? d : NAN;
}

bool Sample(const picojson::value& v, std::pair<double, double>* out) {
  if (!v.is<picojson::array>()) return false;
  const picojson::array& a = v.get<picojson::array>();
  if (a.size() != 2 || !a[0].is<double>()) return false;
  *out = {a[0].get<double>(), SampleValue(a[1])};
  return true;
}

// One item of "result" as a series; false when it has another form.
bool ToSeries(const picojson::value& item, StoreSeries* s) {
  if (!item.is<picojson::object>()) return false;
  const picojson::object& o = item.get<picojson::object>();
  auto metric = o.find("metric");
  if (metric == o.end() || !metric->second.is<picojson::object>()) return false;
  for (const auto& label : metric->second.get<picojson::object>()) {
    if (!label.second.is<std::string>()) return false;
    s->labels.emplace_back(label.first, label.second.get<std::string>());
  }
  auto value = o.find("value");
  auto values = o.find("values");
  std::pair<double, double> point;
  if (value != o.end()) {
    if (!Sample(value->second, &point)) return false;
    s->points.push_back(point);
  } else if (values != o.end() && values->second.is<picojson::array>()) {
    const picojson::array& a = values->second.get<picojson::array>();
    if (a.size() > kMaxSeriesPoints) return false;
    s->points.reserve(a.size());
    for (const picojson::value& p : a) {
      if (!Sample(p, &point)) return false;
      s->points.push_back(point);
    }
  } else {
    return false;
  }
  return true;
}

// "result": each item parsed on its own, handed on, and dropped.
class ResultContext : public picojson::deny_parse_context {
 public:
  explicit ResultContext(Reading* r) : r_(r) {}
  bool parse_array_start() { return true; }
  template <typename Iter>
  bool parse_array_item(picojson::input<Iter>& in, size_t) {
    picojson::value item;
    picojson::default_parse_context ctx(&item, kMaxNesting);
    if (!picojson::_parse(ctx, in)) return false;
    StoreSeries s;
    if (!ToSeries(item, &s)) {
      r_->bad = "a series of another form than the query API's";
      return false;
    }
    if (!(*r_->each)(s)) {
      r_->stopped = true;
      return false;
    }
    return true;
  }
  bool parse_array_stop(size_t) { return true; }
  bool parse_object_stop() { return false; }

 private:
  Reading* r_;
};

class DataContext : public picojson::deny_parse_context {
 public:
  explicit DataContext(Reading* r) : r_(r) {}
  bool parse_object_start() { return true; }
  template <typename Iter>
  bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
    if (key == "result") {
      r_->saw_result = true;
      ResultContext result(r_);
      return picojson::_parse(result, in);
    }
    return Skip(in);
  }
  bool parse_object_stop() { return true; }

 private:
  Reading* r_;
};

class TopContext : public picojson::deny_parse_context {
 public:
  explicit TopContext(Reading* r) : r_(r) {}
  bool parse_object_start() { return true; }
  template <typename Iter>
  bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
    std::string* text = key == "status"      ? &r_->status
                        : key == "error"     ? &r_->error
                        : key == "errorType" ? &r_->error_type
                                             : nullptr;
    if (text) {
      StringContext s(text);
      return picojson::_parse(s, in);
    }
    if (key == "data") {
      DataContext data(r_);
      return picojson::_parse(data, in);
    }
    return Skip(in);
  }
  bool parse_object_stop() { return true; }

 private:
  Reading* r_;
};

// The store's own words, printable and short: a line for a person, of at
// most about 330 bytes whatever it sent.
std::string Shown(const std::string& text) { return Printable(text.data(), text.size(), 80); }

}  // namespace

const std::string* StoreSeries::Label(const std::string& name) const {
  for (const auto& l : labels)
    if (l.first == name) return &l.second;
  return nullptr;
}

bool ReadStoreAnswer(const std::string& body, const std::function<bool(StoreSeries&)>& each,
                     std::string* why, std::string* refusal) {
  why->clear();
  if (Nesting(body.data(), body.size(), kMaxNesting) > kMaxNesting) {
    *why = "the store's answer is nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return false;
  }
  Reading r;
  r.each = &each;
  bool parsed = false;
  try {
    TopContext top(&r);
    picojson::input<std::string::const_iterator> in(body.begin(), body.end());
    parsed = picojson::_parse(top, in);
    if (parsed) {
      in.skip_ws();
      parsed = in.getc() == -1;
    }
  } catch (const std::exception&) {
    // picojson throws on numbers beyond a double's range (1e999).
    parsed = false;
  }
  if (r.stopped) return false;
  if (!r.status.empty() && r.status != "success") {
    std::string said =
        Shown(r.error.empty() ? r.error_type.empty() ? r.status : r.error_type : r.error);
    *why = "the store refused the query: " + said;
    if (refusal) *refusal = said;
    return false;
  }
  if (!r.bad.empty()) {
    *why = "the store's answer holds " + r.bad;
    return false;
  }
  if (!parsed) {
    *why = "the store's answer is not JSON of the query API";
    return false;
  }
  if (r.status != "success" || !r.saw_result) {
    *why = "the store's answer has no status \"success\" with data.result";
    return false;
  }
  return true;
}

}  // namespace tavrin
