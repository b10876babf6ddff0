/*
 * Writes the host's local time into the MCU clock when the link comes up, when each reply names
 * the next set, and when the host clock is set. ClockSetCoalescer turns host clock sets into write
 * times at least a spacing apart; McuClockSync keeps two timers, the regular one from schedule()
 * and the storm one from host_clock_set(), and cancel() clears both. At most one write is in
 * flight; a set asked for meanwhile keeps only its latest reason in again_ and runs when the reply
 * comes. link_generation_ lets a reply to a write sent before a link change go unreported.
 */
#include "clock_sync.h"

#include <cstdio>

#include "command_table.h"

namespace norbeckd {
namespace {

// How long to wait before writing again after a write that got no reply.
constexpr std::chrono::seconds kRetryAfterSilence{60};

}  // namespace

std::optional<Clock::time_point> ClockSetCoalescer::clock_set(Clock::time_point now) {
  // A write already due at or after now covers this set. Otherwise the write is due now, or a
  // spacing after the last write if that is later: with a 5 s spacing and a write at t=100, a set
  // at t=102 gives 105, a set at t=103 gives nothing, and a set at t=107 with no write since gives
  // 107.
  if (due_ && *due_ >= now) return std::nullopt;
  due_ = last_write_ && *last_write_ + spacing_ > now ? *last_write_ + spacing_ : now;
  return due_;
}

void ClockSetCoalescer::written(Clock::time_point now) {
  // A write now covers every set before it.
  last_write_ = now;
  due_.reset();
}

McuClockSync::McuClockSync(norbeck::daemon::EventLoop& loop, McuRequests& mcu,
                           ServiceContext& service, Clock::duration spacing)
    : loop_(loop), mcu_(mcu), daemon_(service), coalescer_(spacing) {
  // Each link change moves the generation on, so a reply to a write sent before it is not
  // reported.
  mcu_.on_link([this](bool up) {
    if (!enabled_) return;
    ++link_generation_;
    if (up) {
      set_clock("the MCU line is up");
    } else {
      // The next set comes with the next connection.
      cancel();
      again_.clear();
    }
  });
  daemon_.on_reload([this](const Config& config) { configure(config); });
  // enabled_ starts false, so a start-up config with SyncMCU=no changes nothing and logs nothing.
  configure(daemon_.config());
}

McuClockSync::~McuClockSync() { disable(); }

void McuClockSync::configure(const Config& config) {
  if (config.clock_sync_mcu == enabled_) return;
  if (config.clock_sync_mcu) {
    enable();
  } else {
    disable();
    daemon_.log().write(LOG_NOTICE, "the MCU clock is no longer set ([Clock] SyncMCU=no)");
  }
}

void McuClockSync::enable() {
  enabled_ = true;
  std::string error;
  // A watcher that cannot open leaves the sync enabled; only the prompt write after a host clock
  // set is lost.
  if (!watcher_.open(
          loop_, [this] { host_clock_set(); }, error)) {
    daemon_.log().write(LOG_WARNING, error +
                                         "; the MCU clock is still set at each connection and "
                                         "daily, but not at once when the host clock is set");
  }
  // With the link down, the link-up handler writes the clock instead.
  if (mcu_.link_up()) set_clock("[Clock] SyncMCU=yes");
}

void McuClockSync::host_clock_set() {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const std::optional<Clock::time_point> when = coalescer_.clock_set(now);
  if (!when) return;  // the write already due comes after this set
  // A due time not after now means the last write is at least a spacing behind: write at once,
  // which also clears the coalescer's due time.
  if (*when <= now) {
    daemon_.log().write(LOG_NOTICE, "the host clock was set; setting the MCU clock again");
    set_clock("the host clock was set");
    return;
  }
  daemon_.log().write(
      LOG_NOTICE,
      "the host clock was set again within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(kClockSetSpacing).count()) +
          " s of the last write of the MCU clock; writing it once more then");
  // Only one storm timer exists; a later set replaces it.
  if (storm_timer_set_) loop_.cancel(storm_timer_);
  storm_timer_ = loop_.at(*when, [this] {
    storm_timer_set_ = false;
    set_clock("the host clock was set");
  });
  storm_timer_set_ = true;
}

void McuClockSync::disable() {
  // The watcher and both timers go before enabled_ falls; a reply still on its way is then not
  // reported, since its callback checks enabled_.
  watcher_.close();
  cancel();
  again_.clear();
  enabled_ = false;
}

void McuClockSync::cancel() {
  if (timer_set_) loop_.cancel(timer_);
  timer_set_ = false;
  if (storm_timer_set_) loop_.cancel(storm_timer_);
  storm_timer_set_ = false;
}

void McuClockSync::schedule(Clock::time_point when, const std::string& why) {
  cancel();
  timer_ = loop_.at(when, [this, why] {
    timer_set_ = false;
    set_clock(why);
  });
  timer_set_ = true;
}

void McuClockSync::set_clock(const std::string& why) {
  if (!enabled_ || !mcu_.link_up()) return;  // the connection brings the next set
  // Only the latest reason survives several requests during one write.
  if (in_flight_) {
    again_ = why;
    return;
  }
  // Both timers are cancelled: this write stands for whatever they would have done, and reply()
  // schedules the next.
  cancel();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::tm local = local_time_rounded(now);
  const auto data = rtc_request_data(local);
  const std::string sent = clock_text_with_offset(local);
  in_flight_ = true;
  // The coalescer counts the write from when it is sent, not from when the MCU answers.
  coalescer_.written(Clock::now());
  const std::uint64_t generation = link_generation_;
  mcu_.submit(norbeck::Cmd::kSetRTCTimer, {data.begin(), data.end()},
              [this, sent, why, generation](int status, const std::vector<std::uint8_t>& r) {
                // in_flight_ falls first so that a queued reason can send; after a link change or
                // with the sync off the reply is not handled, but a queued reason still runs and
                // set_clock() then checks enabled_ and the link.
                in_flight_ = false;
                if (generation == link_generation_ && enabled_) reply(status, r, sent, why);
                if (!again_.empty()) {
                  const std::string next = again_;
                  again_.clear();
                  set_clock(next);
                }
              });
}

void McuClockSync::reply(int status, const std::vector<std::uint8_t>& data, const std::string& sent,
                         const std::string& why) {
  const Clock::time_point now = Clock::now();
  if (status == -1) return;  // the line went; its return sets the clock
  // Any status other than 1 and -1 is taken as no reply and retried after kRetryAfterSilence.
  if (status != 1) {
    daemon_.log().write(LOG_WARNING,
                        "the MCU did not answer the setting of its clock to " + sent +
                            " (no reply within 1000 ms); trying again in " +
                            std::to_string(kRetryAfterSilence.count()) + " s",
                        {{"MCU_CLOCK", sent}});
    schedule(now + kRetryAfterSilence, "the previous attempt got no reply");
    return;
  }
  const std::time_t wall = std::time(nullptr);
  const std::time_t next = next_clock_sync(wall);
  // A next set less than 24 hours away is reported as an offset change; one a full day or more
  // away is the daily set.
  const bool offset_changes = next - wall < std::time_t{24} * 60 * 60;
  const std::string next_why =
      offset_changes ? "the local time's offset from UTC changed" : "daily";
  // Only a single 0x01 result byte is a success; any other reply, an empty one included, is logged
  // as a refusal, and the next set is scheduled the same way.
  if (data.size() == 1 && data[0] == 0x01) {
    daemon_.log().write(LOG_NOTICE, "MCU clock set to " + sent + " (local time; " + why + ")",
                        {{"MCU_CLOCK", sent}});
  } else {
    // Eight bytes hold "0x", two hex digits and the terminator, since a byte is at most 0xFF.
    char result[8];
    std::snprintf(result, sizeof result, "0x%02X", data.empty() ? 0u : data[0]);
    daemon_.log().write(LOG_WARNING,
                        "the MCU refused to set its clock to " + sent + " (result byte " + result +
                            "); its wake-up alarm may not mean local time. Trying again " +
                            (offset_changes ? "when the offset from UTC changes" : "in a day") +
                            " or at the next connection",
                        {{"MCU_CLOCK", sent}});
  }
  // schedule() replaces any pending timer, the storm timer included.
  schedule(now + std::chrono::seconds(next - wall), next_why);
}

}  // namespace norbeckd
