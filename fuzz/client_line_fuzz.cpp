// client_line_fuzz.cpp -- one text from a "monitoring" client as the router
// reads it, and the categories of a "stats/..." line as the collector reads
// them.
//
// A line and the same line with a line feed ask for the same thing;
// "statscache" and "stats" are recognised by their first field alone; the
// categories of "stats/..." are its second field, never empty, without a
// slash or a NUL; a category counts only when named exactly.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Router.h"
#include "SysStats.h"
#include "fuzz_check.h"

namespace {

bool Names(const std::vector<std::string>& words, const char* name) {
  for (const std::string& word : words) {
    if (word == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  const ClientCommand command = parseClientLine(line);
  if (line.empty() || line.back() != '\n') {
    const ClientCommand fed = parseClientLine(line + "\n");
    FUZZ_CHECK(command.kind == fed.kind && command.categories == fed.categories);
  }

  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::vector<std::string> fields = CCommon::Tokenizer(text, '/');
  const std::string first = fields.empty() ? "" : fields[0];
  switch (command.kind) {
    case ClientCommand::kStatsCache:
      FUZZ_CHECK(first == "statscache" && command.categories.empty());
      break;
    case ClientCommand::kStats:
      FUZZ_CHECK(first == "stats" && fields.size() >= 2 && command.categories == fields[1]);
      FUZZ_CHECK(!command.categories.empty());
      FUZZ_CHECK(command.categories.find_first_of(std::string("/\0", 2)) == std::string::npos);
      break;
    case ClientCommand::kIgnore:
      FUZZ_CHECK(first != "statscache" && (first != "stats" || fields.size() < 2));
      FUZZ_CHECK(command.categories.empty());
      break;
  }

  // The collector sets the flags of the words that name a category exactly.
  Categories wanted;
  addCategories(line, &wanted);
  const std::vector<std::string> words = CCommon::Tokenizer(line, ',');
  FUZZ_CHECK(wanted.network == Names(words, "network"));
  FUZZ_CHECK(wanted.system == Names(words, "system"));
  FUZZ_CHECK(wanted.services == Names(words, "services"));
  return 0;
}
