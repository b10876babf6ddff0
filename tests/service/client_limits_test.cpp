// The output budget shared by norbeckd's sockets: who is disconnected when
// one more reply would pass the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_limits.h"

namespace {

using norbeckd::OutputBudget;

// A budget of 100 bytes with holders by name; evicted names in order.
struct Fixture {
  OutputBudget budget{100};
  std::vector<std::string> evicted;
  OutputBudget::Holder join(uid_t uid, const std::string& name, std::size_t held) {
    const OutputBudget::Holder h =
        budget.join(uid, [this, name](std::size_t) { evicted.push_back(name); });
    EXPECT_TRUE(budget.take(h, held));
    return h;
  }
};

TEST(OutputBudget, TheBiggestHolderOfTheUserHoldingTheMostGoesFirst) {
  Fixture f;
  // uid 1000 holds 65 in three parts, each smaller than what uid 1001's
  // one client will hold.
  f.join(1000, "a1", 20);
  f.join(1000, "a2", 25);
  f.join(1000, "a3", 20);
  const auto b = f.join(1001, "b", 30);
  EXPECT_EQ(f.budget.held(), 95u);
  // 30 more for b: uid 1000 holds the most, its biggest part goes.
  EXPECT_TRUE(f.budget.take(b, 30));
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"a2"}));
  EXPECT_EQ(f.budget.held(), 100u);
  // Now b's user holds the most: b itself is the one to go, nobody else.
  EXPECT_FALSE(f.budget.take(b, 10));
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"a2"}));
  EXPECT_EQ(f.budget.held(), 100u);
  // Of one user's clients the biggest goes, then the next, until it fits.
  Fixture g;
  for (const std::size_t held : {18u, 25u, 14u, 22u, 16u}) g.join(7, std::to_string(held), held);
  const auto c = g.join(8, "c", 0);
  EXPECT_TRUE(g.budget.take(c, 35));
  EXPECT_EQ(g.evicted, (std::vector<std::string>{"25", "22"}));
  EXPECT_EQ(g.budget.held(), 83u);
}

TEST(OutputBudget, SentBytesAndGoneHoldersGiveTheirShareBack) {
  Fixture f;
  const auto a = f.join(1000, "a", 60);
  const auto b = f.join(1001, "b", 40);
  f.budget.give_back(a, 50);
  EXPECT_EQ(f.budget.held(), 50u);
  EXPECT_TRUE(f.budget.take(b, 50));
  f.budget.leave(b);
  EXPECT_EQ(f.budget.held(), 10u);
  // A holder that has left (or was evicted) takes nothing more.
  EXPECT_FALSE(f.budget.take(b, 1));
  f.budget.give_back(b, 5);
  EXPECT_EQ(f.budget.held(), 10u);
  EXPECT_TRUE(f.evicted.empty());
}

// A stream that has sent what it held (and has not said so yet) is asked
// before anyone is evicted: only what is really unsent counts.
TEST(OutputBudget, StreamsSayWhatTheySentBeforeTheBudgetEvicts) {
  OutputBudget budget{100};
  std::vector<std::string> evicted;
  // What each holder's stream still has unsent; sync gives back the rest.
  std::size_t a_unsent = 70, b_unsent = 30;
  std::size_t a_told = 70, b_told = 30;
  OutputBudget::Holder a = 0, b = 0;
  a = budget.join(
      1000, [&](std::size_t) { evicted.push_back("a"); },
      [&] {
        budget.give_back(a, a_told - a_unsent);
        a_told = a_unsent;
      });
  b = budget.join(
      1001, [&](std::size_t) { evicted.push_back("b"); },
      [&] {
        budget.give_back(b, b_told - b_unsent);
        b_told = b_unsent;
      });
  ASSERT_TRUE(budget.take(a, 70));
  ASSERT_TRUE(budget.take(b, 30));
  // a's stream has sent 60 of its 70 bytes: 40 more for b fit without
  // evicting a, which by the last figures held the most.
  a_unsent = 10;
  EXPECT_TRUE(budget.take(b, 40));
  b_told += 40;
  b_unsent += 40;
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(budget.held(), 80u);
  // Within the bound nobody is asked: b's stream has sent everything, but
  // the budget still counts it.
  b_unsent = 0;
  EXPECT_TRUE(budget.take(a, 5));
  EXPECT_EQ(budget.held(), 85u);
  // Past the bound b says so, and 40 more for a fit.
  EXPECT_TRUE(budget.take(a, 40));
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(budget.held(), 55u);
  // Still over the bound with everything counted: the biggest holder goes.
  EXPECT_TRUE(budget.take(b, 50));
  EXPECT_EQ(evicted, (std::vector<std::string>{"a"}));
  EXPECT_EQ(budget.held(), 50u);
}

}  // namespace
