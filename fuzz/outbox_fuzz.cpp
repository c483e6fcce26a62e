// outbox_fuzz.cpp -- the broadcast outbox, driven by a byte program of joins,
// leaves, broadcasts and writes on eight connections, against a plain model:
// each joined connection owes its own queue of texts.
//
// After every step: each connection gets exactly the texts broadcast while it
// was joined, once and in order; Behind and Laggards agree with the model; the
// outbox holds no text that nobody owes (held is the longest queue), so
// memory is bounded by what the slowest reader owes.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Router.h"
#include "fuzz_check.h"

namespace {

const int kConnections = 8;
char connection_ids[kConnections];  // only their addresses are used

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outbox outbox;
  std::map<const void*, std::deque<std::string>> owed;  // the model
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

  int broadcasts = 0;
  while (at < size) {
    const uint8_t op = next();
    const void* connection = &connection_ids[(op >> 3) % kConnections];
    switch (op & 7) {
      case 0:  // join (a second join of a joined connection changes nothing)
        outbox.Join(connection);
        owed.emplace(connection, std::deque<std::string>());
        break;
      case 1:  // leave
        outbox.Leave(connection);
        owed.erase(connection);
        break;
      case 2:
      case 3: {  // broadcast: a short text, often the same as the last one
        const size_t length = next() % 8;
        std::string text(length, static_cast<char>('a' + (op >> 3) % 3));
        if ((op & 7) == 3) text += std::to_string(broadcasts);
        ++broadcasts;
        outbox.Add(text);
        for (auto& [joined, texts] : owed) texts.push_back(text);
        break;
      }
      default: {  // write up to a few texts
        for (int n = next() % 4; n >= 0; --n) {
          Outbox::Frame* frame = outbox.Next(connection);
          auto it = owed.find(connection);
          if (it == owed.end() || it->second.empty()) {
            FUZZ_CHECK(frame == nullptr);
            break;
          }
          FUZZ_CHECK(frame != nullptr && frame->Holds(it->second.front()));
          FUZZ_CHECK(std::string(reinterpret_cast<const char*>(frame->text()), frame->size()) ==
                     it->second.front());
          outbox.Written(connection);
          it->second.pop_front();
        }
        break;
      }
    }

    size_t longest = 0;
    for (int i = 0; i < kConnections; ++i) {
      auto it = owed.find(&connection_ids[i]);
      const size_t behind = it == owed.end() ? 0 : it->second.size();
      FUZZ_CHECK(outbox.Behind(&connection_ids[i]) == behind);
      longest = std::max(longest, behind);
    }
    FUZZ_CHECK(outbox.held() == longest);
    FUZZ_CHECK(outbox.empty() == owed.empty());
    const size_t limit = op % 4;
    std::vector<const void*> laggards = outbox.Laggards(limit);
    std::vector<const void*> expected;
    for (const auto& [joined, texts] : owed) {
      if (texts.size() > limit) expected.push_back(joined);
    }
    std::sort(laggards.begin(), laggards.end());
    FUZZ_CHECK(laggards == expected);
  }
  return 0;
}
