// Device: one MCU connection with its reply slots, events and request lock,
// and the request transaction every query and control command runs.  The
// exported C functions are one-line shims over one process-wide Device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include "command_table.h"
#include "connection.h"
#include "events.h"
#include "port.h"
#include "reply_slots.h"
#include "sync.h"

namespace norbeck {

// How long a request waits for its reply after the write.
constexpr std::chrono::milliseconds kReplyTimeout{1000};

class Device {
 public:
  explicit Device(PortProvider& provider);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::int32_t connect() { return connection_.connect(); }
  void disconnect() { connection_.disconnect(); }
  void register_callbacks(EventHandler shutdown, EventHandler alarm) {
    events_.register_callbacks(shutdown, alarm);
  }

  // ---- The query commands: 1, 0, -1, -2, -4 or -13. ----
  std::int32_t get_mcu_version(std::int32_t* version);
  std::int32_t get_os_control(std::int32_t* value);
  std::int32_t get_ignition_status(std::int32_t* value);
  std::int32_t get_supply_voltage(std::int32_t* millivolts);
  std::int32_t get_power_type(std::int32_t* value);
  std::int32_t get_delay_time_option(std::int32_t* off_code, std::int32_t* on_code,
                                     std::int32_t* off_switch, std::int32_t* on_switch);
  std::int32_t get_startup_shutdown_option(std::int32_t* value);
  std::int32_t get_alarm_timer(std::int32_t* hours, std::int32_t* minutes, std::int32_t* seconds);
  std::int32_t get_wwan_status(std::int32_t* wwan, std::int32_t* wakeup);
  std::int32_t get_wifi_status(std::int32_t* value);
  std::int32_t get_lan_status(std::int32_t* value);
  std::int32_t get_rtc_status(std::int32_t* value);
  std::int32_t get_mdo_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3);
  std::int32_t get_mdi_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3);
  std::int32_t get_sim_card_status(std::int32_t* value);

  // ---- The control commands: the MCU's result byte, 0, -1, -2, -4 or -6. ----
  std::int32_t set_boot_mode(std::int32_t mode);
  std::int32_t set_os_control(std::int32_t value);
  std::int32_t set_rtc_timer(std::int32_t hours, std::int32_t minutes, std::int32_t seconds);
  std::int32_t set_delay_time_option(std::int32_t off_code, std::int32_t off_switch,
                                     std::int32_t on_code, std::int32_t on_switch);
  std::int32_t set_startup_shutdown_option(std::int32_t option);
  std::int32_t set_alarm_timer(std::int32_t hours, std::int32_t minutes, std::int32_t seconds);
  std::int32_t set_wwan_control(std::int32_t wwan, std::int32_t wakeup);
  std::int32_t set_wifi_control(std::int32_t value);
  std::int32_t set_lan_control(std::int32_t value);
  std::int32_t set_rtc_control(std::int32_t value);
  std::int32_t set_flash_update();
  std::int32_t set_mdo_control(std::int32_t l1, std::int32_t l2, std::int32_t l3);
  std::int32_t set_sim_card_select(std::int32_t value);

  // For tests and benchmarks.
  Connection& connection() { return connection_; }
  EventNotifier& events() { return events_; }
  // The longest time a transaction has taken once it held the request lock
  // (the wait for the lock itself not counted).
  std::chrono::microseconds longest_transaction() const {
    return std::chrono::microseconds(longest_transaction_us_.load());
  }

 private:
  // A command's call, its out-parameters or arguments checked against its
  // table row at compile time.
  template <Cmd C, typename... Outs>
  std::int32_t query(Outs*... outs) {
    const auto o = query_outs<C>(outs...);
    return run_query(row_of(C), o.data());
  }
  template <Cmd C, typename... Args>
  std::int32_t control(Args... args) {
    const auto a = control_args<C>(args...);
    return run_control(row_of(C), a.data());
  }

  // Query transaction of a row; outs holds one pointer per reply field.
  std::int32_t run_query(std::size_t row, std::int32_t* const* outs);
  // Control transaction of a row; args holds one value per request field.
  std::int32_t run_control(std::size_t row, const std::int32_t* args);
  // Steps shared by both after the checks: write the frame and wait.
  std::int32_t send_and_wait(const CommandRow& row, const std::uint8_t* data, std::size_t data_len,
                             ReplySlot& slot, SlotSnapshot& reply);

  ReplySlots slots_;
  EventNotifier events_;
  Connection connection_;
  RequestLock request_lock_;
  std::atomic<std::int64_t> longest_transaction_us_{0};
  friend class TransactionTimer;
};

}  // namespace norbeck
