// Device: one MCU connection with its reply slots, events and request lock,
// and the request transaction every query and control command runs.  The
// exported C functions are one-line shims over one process-wide Device.
#pragma once

#include <array>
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

  // Any command by its table row; a call that does not pass one value per
  // field of the row does not compile.  The named functions above use these.
  template <Cmd C, typename... Outs>
  std::int32_t query(Outs*... outs) {
    std::int32_t* const o[] = {outs...};
    return transaction(checked_row<C, kClassQuery, std::int32_t*, Outs*...>(), o, nullptr);
  }
  template <Cmd C, typename... Args>
  std::int32_t control(Args... args) {
    const std::array<std::int32_t, sizeof...(Args)> a{{args...}};
    return transaction(checked_row<C, kClassControl, std::int32_t, Args...>(), nullptr, a.data());
  }

  // For tests and benchmarks.
  Connection& connection() { return connection_; }
  EventNotifier& events() { return events_; }
  // The longest time a transaction has taken once it held the request lock
  // (the wait for the lock itself not counted).
  std::chrono::microseconds longest_transaction() const {
    return std::chrono::microseconds(longest_transaction_us_.load());
  }

 private:
  // The transaction of a row: for a query outs holds one pointer per reply
  // field, for a control args one value per request field.
  std::int32_t transaction(std::size_t row, std::int32_t* const* outs, const std::int32_t* args);
  // After the checks: write the frame and wait.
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
