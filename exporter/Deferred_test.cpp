// Deferred_test.cpp -- the order in which completions reach their askers.

#include "Deferred.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Completions run in the order they were queued; one queued by a completion
// waits for the next turn instead of running inside this one.
TEST(DeferredTest, RunsInOrderAndLeavesWorkQueuedMeanwhileForTheNextTurn) {
  Deferred d;
  std::string ran;
  EXPECT_TRUE(d.Add([&] { ran += 'a'; }));
  EXPECT_FALSE(d.Add([&] {
    ran += 'b';
    EXPECT_TRUE(d.Add([&] { ran += 'd'; }));
  }));
  d.Add([&] { ran += 'c'; });
  EXPECT_EQ("", ran);  // nothing runs from inside Add
  EXPECT_TRUE(d.Run());
  EXPECT_EQ("abc", ran);
  EXPECT_FALSE(d.Run());
  EXPECT_EQ("abcd", ran);
  EXPECT_TRUE(d.empty());
}

TEST(DeferredTest, ClearDropsWorkUnrun) {
  Deferred d;
  bool ran = false;
  d.Add([&] { ran = true; });
  d.Clear();
  EXPECT_FALSE(d.Run());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrin
