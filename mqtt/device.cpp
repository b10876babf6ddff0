// The device thread: every library call (the MCU's status every PollSec,
// at once after an event or a command, and the commands one at a time),
// or, while norbeckd answers on its control socket, norbeckd's status and
// history (the follower thread) with the other values through the library.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Norbeck.h"
#include "bridge.h"
#include "bridge_shared.h"
#include "service_link.h"
#include "read_values.h"
#include "values.h"

namespace norbeck_mqtt {

using namespace detail;
using nlohmann::json;
namespace values = norbeck::values;

bool Bridge::device_wait(Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  device_cv_.wait_for(lock, limit, [this] { return stop_ || poll_now_ || !commands_.empty(); });
  poll_now_ = false;
  return !stop_;
}

std::optional<Bridge::Command> Bridge::next_command() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stop_ || commands_.empty()) return std::nullopt;
  Command command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

namespace {
// The items norbeckd's status has.
bool polled_by_service(const std::string& key) {
  return key == "mcu_version" || key == "ignition" || key == "supply_voltage_mv";
}
}  // namespace

bool Bridge::stopping() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

json Bridge::read_state(bool& line_lost, bool skip_polled) {
  values::Status status;
  line_lost = true;
  for (const values::ItemInfo& info : values::items()) {
    if (stopping()) break;
    if (skip_polled && polled_by_service(info.json_key)) continue;
    values::Item& item = status.*info.member;
    item = values::read(info);
    // Any reply (also one the library rejects) shows the line works.
    if (item.rc >= 0) line_lost = false;
  }
  status.library_version = library_version_;
  char bios[1000] = {};
  if (Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) == 1) {
    status.bios_version = std::string(bios);
  }
  json state = values::to_json(status);
  if (skip_polled) {
    json errors = json::array();
    for (const json& e : state["errors"]) {
      if (!polled_by_service(e.value("item", ""))) errors.push_back(e);
    }
    state["errors"] = std::move(errors);
  }
  state["time"] = rfc3339(std::chrono::system_clock::now());
  return state;
}

bool Bridge::service_answers() {
  if (!may_use_service_) return false;
  ControlLine line;
  std::string error;
  if (!line.open(control_path_, error)) return false;
  const auto status = line.request({{"cmd", "status"}}, 5000);
  return status && status->value("ok", false);
}

void Bridge::follow_history(int stop_fd) {
  EventSink& sink = event_sink();
  ControlLine line;
  auto wait_a_little = [this](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    device_cv_.wait_for(lock, d, [this] { return stop_ || follower_stop_; });
    return !(stop_ || follower_stop_);
  };
  auto stopped = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || follower_stop_;
  };
  while (!stopped()) {
    std::string error;
    if (!line.open(control_path_, error)) {
      if (!wait_a_little(std::chrono::seconds(1))) break;
      continue;
    }
    const auto status = line.request({{"cmd", "status"}}, 5000);
    if (!status || !status->value("ok", false)) {
      line.close();
      if (!wait_a_little(std::chrono::seconds(1))) break;
      continue;
    }
    const std::string id = status->value("history_id", "");
    const std::uint64_t last = status->value("last_seq", std::uint64_t{0});
    std::uint64_t since = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!history_followed_) {
        // The first time: the events from now on, as from the library.
        since = last;
      } else if (id == history_id_) {
        // The same history: on after the last event taken.
        since = taken_seq_;
      } else {
        // A new history (or a service without ids that started again with
        // lower numbers): all of it is new.
        since = id.empty() && last >= taken_seq_ ? taken_seq_ : 0;
      }
      if (since == 0 || id != history_id_) taken_seq_ = since;
      history_id_ = id;
      history_followed_ = true;
    }
    log_.info("following norbeckd's history " + (id.empty() ? "(no id)" : id) + " after seq " +
              std::to_string(since));
    if (!line.send({{"cmd", "events"}, {"since", since}, {"follow", true}})) continue;
    // Asleep until norbeckd writes or the follower is stopped.
    while (line.is_open() && !stopped()) {
      const auto reply = line.read(-1, stop_fd);
      if (!reply) continue;
      const auto entry = reply->find("event");
      if (entry == reply->end() || !entry->is_object()) continue;
      const std::uint64_t seq = entry->value("seq", std::uint64_t{0});
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Each entry once, in the history's order.
        if (seq <= taken_seq_) continue;
        taken_seq_ = seq;
        last_history_entry_ = *entry;
      }
      // The queue's descriptors wake the MQTT thread.
      if (const auto event = event_from_history(*entry, id)) sink.queue.put_numbered(*event);
    }
    line.close();
  }
}

void Bridge::service_loop() {
  EventSink& sink = event_sink();
  // Wakes the follower, asleep on norbeckd's connection, to stop it.
  const int follower_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (follower_stop < 0) {
    log_.error("cannot make an eventfd: " + errno_text(errno));
    return;
  }
  log_.notice("norbeckd answers on " + control_path_ +
              ": events from its history, polled values from its status");
  sink.library_events.store(false, std::memory_order_release);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    follower_stop_ = false;
  }
  std::thread follower([this, follower_stop] { follow_history(follower_stop); });
  ControlLine line;
  bool library_linked = false;
  json slow;  // the values norbeckd does not poll, read through the library
  auto next_slow = Clock::now();
  for (;;) {
    if (stopping()) break;
    // Commands first, one at a time, through the library (and so norbeckd).
    for (;;) {
      std::optional<Command> command = next_command();
      if (!command) break;
      if (!library_linked) library_linked = Connect() == NORBECK_SUCCESS;
      Outcome outcome;
      if (library_linked) {
        outcome = apply(command->plan);
      } else {
        outcome.message = "cannot reach the MCU through norbeckd; nothing changed";
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back({command->item, command->payload, std::move(outcome)});
      }
      wake();
      next_slow = Clock::now();
    }
    if (Clock::now() >= next_slow) {
      if (!library_linked) library_linked = Connect() == NORBECK_SUCCESS;
      if (library_linked) {
        bool lost = false;
        slow = read_state(lost, true);
        if (lost) {
          Disconnect();
          library_linked = false;
        }
      }
      next_slow = Clock::now() + std::chrono::seconds(config_.interval_s);
    }
    std::optional<json> status;
    for (int attempt = 0; attempt < 2 && !status; ++attempt) {
      std::string error;
      if (!line.is_open() && !line.open(control_path_, error)) break;
      status = line.request({{"cmd", "status"}}, 5000);
      if (status && !status->value("ok", false)) status.reset();
      if (!status) line.close();
    }
    if (!status) {
      log_.warning("norbeckd does not answer on " + control_path_ +
                   " any more; reading the MCU through the library");
      break;
    }
    json state =
        slow.is_object() ? slow : json{{"values", json::object()}, {"errors", json::array()}};
    merge_polled_values(*status, state["values"]);
    const json fields = service_fields(*status);
    for (const auto& [key, value] : fields.items()) state[key] = value;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      state["last_event"] = last_history_entry_.is_object()  ? last_history_entry_
                            : status->contains("last_event") ? (*status)["last_event"]
                                                             : json(nullptr);
    }
    state["time"] = rfc3339(std::chrono::system_clock::now());
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      new_state_ = std::move(state);
    }
    wake();
    if (!device_wait(std::chrono::seconds(config_.poll_s))) break;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    follower_stop_ = true;
    device_cv_.notify_all();
  }
  detail::wake(follower_stop);
  follower.join();
  ::close(follower_stop);
  if (library_linked) Disconnect();
  sink.library_events.store(true, std::memory_order_release);
}

void Bridge::device_loop() {
  bool linked = false;
  // Whether the MCU answered at the last reading; none yet at the start.
  std::optional<bool> answering;
  int backoff_s = 1;
  std::string last_connect_failure;
  auto next_connect = Clock::now();
  auto next_poll = Clock::now();
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    if (!linked && Clock::now() >= next_connect && service_answers()) {
      // norbeckd runs: it has the line; the bridge takes what it knows.
      service_loop();
      if (stopping()) break;
      next_connect = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    if (!linked && Clock::now() >= next_connect) {
      const std::int32_t rc = Connect();
      if (rc == NORBECK_SUCCESS) {
        linked = true;
        last_connect_failure.clear();
      } else {
        const std::string why = values::result_message(rc);
        if (why != last_connect_failure) {
          log_.warning(
              "cannot connect to the MCU" +
              (config_.device_port.empty() ? std::string() : " on " + config_.device_port) + " (" +
              why + "); trying again, up to every 30 s");
          last_connect_failure = why;
        }
        answering = false;
        next_connect = Clock::now() + std::chrono::seconds(backoff_s);
        backoff_s = std::min(backoff_s * 2, 30);
      }
    }
    // Commands first, one at a time.
    for (;;) {
      std::optional<Command> command = next_command();
      if (!command) break;
      Result result{command->item, command->payload, apply(command->plan)};
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(std::move(result));
      }
      wake();
      next_poll = Clock::now();  // the state after a change
    }
    if (Clock::now() >= next_poll) {
      bool line_lost = false;
      json state = read_state(line_lost);
      state["source"] = "direct";
      state["link"] = linked ? "up" : "down";
      state["mcu"] = !linked ? json(nullptr) : line_lost ? json("silent") : json("answering");
      state["shutdown"] = nullptr;
      const std::string why_silent = state["errors"].empty()
                                         ? std::string("no reply")
                                         : state["errors"][0]["message"].get<std::string>();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
        new_state_ = std::move(state);
      }
      wake();
      if (linked && !line_lost) {
        if (answering != true) {
          log_.notice("the MCU answers" +
                      (config_.device_port.empty() ? std::string() : " on " + config_.device_port));
        }
        answering = true;
        backoff_s = 1;
      } else if (linked) {
        // No reply at all: the port or the service has gone, or the MCU is
        // silent.  A new connection finds a port that came back.
        if (answering != false) {
          log_.warning("the MCU does not answer (" + why_silent +
                       "); connecting again, up to every 30 s");
        }
        answering = false;
        Disconnect();
        linked = false;
        next_connect = Clock::now() + std::chrono::seconds(backoff_s);
        backoff_s = std::min(backoff_s * 2, 30);
      }
      next_poll = Clock::now() + std::chrono::seconds(config_.poll_s);
      if (linked && service_answers()) {
        // norbeckd has come (the library may be going through it): it
        // polls the line, the bridge no longer does.
        Disconnect();
        linked = false;
        next_connect = Clock::now();
        continue;
      }
    }
    auto until = next_poll;
    if (!linked) until = std::min(until, next_connect);
    const auto left = until - Clock::now();
    if (!device_wait(std::max(left, Clock::duration::zero()))) break;
    {
      // An event or a command: read the state now.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!commands_.empty()) continue;
    }
    if (Clock::now() < next_poll) next_poll = Clock::now();
  }
  Disconnect();
  RegisterCallBackFunction(nullptr, nullptr);
}

}  // namespace norbeck_mqtt
