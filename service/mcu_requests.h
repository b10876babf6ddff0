// What the service's modules ask of the MCU: requests that take their turn
// on the line, the MCU's events and whether the line is up.  The
// arbitration (arbiter.h) answers it; a module holds this and the event
// loop, not the server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "command_table.h"
#include "events.h"

namespace norbeckd {

class McuRequests {
 public:
  // The outcome of a request: status 1 with the reply's data (the bytes
  // after the command byte, CRC excluded), -4 when the MCU did not answer
  // within 1000 ms (or the request waited longer than that for its turn),
  // -1 when there is no line (closed, lost, or lost while the request was
  // on it); data is empty unless status is 1.
  using ReplyHandler = std::function<void(int status, const std::vector<std::uint8_t>& data)>;
  // Called for each event frame that decodes as an event by the library's
  // rule (norbeck::decode_event); other event frames are dropped.
  using EventListener = std::function<void(const norbeck::McuEvent& event)>;
  // up: the line has just been opened; !up: it has just been closed or lost.
  using LinkListener = std::function<void(bool up)>;

  virtual ~McuRequests() = default;

  // Queues a request to the MCU (class, command byte, request data) as one
  // more participant in the clients' round robin: it takes its turn like a
  // client's request.  done is always called exactly once, from the loop,
  // never from within submit().
  virtual void submit(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
                      ReplyHandler done) = 0;
  // The same for a command of the command table (its class and command byte).
  void submit(norbeck::Cmd c, std::vector<std::uint8_t> data, ReplyHandler done) {
    const norbeck::CommandRow& row = norbeck::kCommands[norbeck::row_of(c)];
    submit(row.cls, row.cmd, std::move(data), std::move(done));
  }
  virtual bool link_up() const = 0;
  // Listeners, called in the order they were added.
  virtual void on_event(EventListener fn) = 0;
  virtual void on_link(LinkListener fn) = 0;
};

// A query's reply data as its row of the command table lays it out: the
// fields in order, each scaled (the supply voltage in millivolts).  Empty
// unless the request succeeded (status 1) with the row's data length.
using ReplyFields = std::array<std::uint32_t, norbeck::kMaxFields>;
std::optional<ReplyFields> reply_fields(norbeck::Cmd c, int status,
                                        const std::vector<std::uint8_t>& data);

}  // namespace norbeckd
