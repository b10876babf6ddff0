#include "client_limits.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace norbeckd {
namespace {

// uids with a burst of refusals at a time; more are counted, not logged.
constexpr std::size_t kMaxBursts = 64;

}  // namespace

void ShareRefusals::refused(const norbeck::daemon::Peer& peer,
                            std::chrono::steady_clock::time_point now) {
  ++total_;
  const UserKey uid = peer.user_key;
  const std::string& who = peer.user;
  // Bursts that have been quiet long enough end, with their count.
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (now - it->second.logged < kRefusalQuiet || it->first == uid) {
      ++it;
      continue;
    }
    if (it->second.since > 0) {
      log_.write(LOG_NOTICE,
                 it->second.user + ": " + std::to_string(it->second.since) +
                     " more connections refused over its share of " + std::to_string(share_) + " " +
                     what_,
                 {{"CLIENT_UID", std::to_string(it->first)},
                  {"REFUSED", std::to_string(it->second.since)}});
    }
    it = bursts_.erase(it);
  }
  auto it = bursts_.find(uid);
  if (it != bursts_.end() && now - it->second.logged < kRefusalQuiet) {
    ++it->second.since;
    return;
  }
  if (it == bursts_.end() && bursts_.size() >= kMaxBursts) return;
  const std::uint64_t since = it != bursts_.end() ? it->second.since : 0;
  log_.write(
      LOG_WARNING,
      who + " (pid " + std::to_string(peer.pid) + ") holds its share of " + std::to_string(share_) +
          " " + what_ + ": connection refused" +
          (since > 0 ? " (" + std::to_string(since) + " more since the last such line)" : "") +
          "; further refusals of " + who + " are counted and logged at most once a minute",
      {{"CLIENT_UID", std::to_string(uid)}, {"CLIENT_PID", std::to_string(peer.pid)}});
  bursts_[uid] = Burst{who, now, 0};
}

OutputBudget::Holder OutputBudget::join(UserKey user, Evict evict, Sync sync) {
  const Holder h = next_++;
  holders_.emplace(h, Entry{user, 0, std::move(evict), std::move(sync)});
  return h;
}

void OutputBudget::leave(Holder h) {
  const auto it = holders_.find(h);
  if (it == holders_.end()) return;
  held_ -= it->second.held;
  holders_.erase(it);
}

std::map<OutputBudget::Holder, OutputBudget::Entry>::iterator OutputBudget::victim(Holder h,
                                                                                   std::size_t n) {
  // What each holder would hold, h with the n bytes; on a tie another goes
  // before h.
  const auto amount = [&](const auto& it) { return it->second.held + (it->first == h ? n : 0); };
  const auto before = [&](const auto& a, const auto& b) {
    return amount(a) > amount(b) || (amount(a) == amount(b) && b->first == h);
  };
  // The uid whose clients hold the most together ...
  std::map<UserKey, std::size_t> by_uid;
  for (auto it = holders_.begin(); it != holders_.end(); ++it) by_uid[it->second.uid] += amount(it);
  const UserKey self_uid = holders_.at(h).uid;
  auto top = by_uid.begin();
  for (auto u = by_uid.begin(); u != by_uid.end(); ++u) {
    if (u->second > top->second || (u->second == top->second && top->first == self_uid)) top = u;
  }
  // ... and of them the one that holds the most.
  auto most = holders_.end();
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    if (it->second.uid == top->first && (most == holders_.end() || before(it, most))) most = it;
  }
  return most;
}

bool OutputBudget::take(Holder h, std::size_t n) {
  if (holders_.find(h) == holders_.end()) return false;
  if (held_ + n > limit_) {
    // What the streams have sent meanwhile first: the decision goes by what
    // each holder holds now.
    std::vector<Sync> syncs;
    for (const auto& e : holders_)
      if (e.second.sync) syncs.push_back(e.second.sync);
    for (const auto& sync : syncs) sync();
    if (holders_.find(h) == holders_.end()) return false;
  }
  while (held_ + n > limit_) {
    const auto most = victim(h, n);
    if (most->first == h || most->second.held == 0) return false;
    const std::size_t held = most->second.held;
    Evict evict = std::move(most->second.evict);
    held_ -= held;
    holders_.erase(most);
    if (evict) evict(held);
    // The callback may have left or joined holders.
    if (holders_.find(h) == holders_.end()) return false;
  }
  holders_.at(h).held += n;
  held_ += n;
  return true;
}

void OutputBudget::give_back(Holder h, std::size_t n) {
  const auto it = holders_.find(h);
  if (it == holders_.end()) return;
  const std::size_t k = std::min(n, it->second.held);
  it->second.held -= k;
  held_ -= k;
}

}  // namespace norbeckd
