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

}  // namespace
