// A listening endpoint that hands over each connection it accepts as a
// ByteStream with its Peer: a Unix stream socket on POSIX
// (platform/posix/unix_stream_listener.h), a named pipe on Windows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "peer.h"

namespace norbeck::daemon {

class StreamListener {
 public:
  struct Handlers {
    // A connection: its stream, not started yet, and who is at the other
    // end.  Dropping the stream closes the connection.
    std::function<void(std::unique_ptr<ByteStream> stream, Peer peer)> connection;
    // Optional: accepting failed for another reason than "nobody waits"
    // (out of descriptors and the like); the listener retries on its own.
    std::function<void(const std::string& why)> failed;
  };

  virtual ~StreamListener() = default;
  // Begins accepting; callbacks run in the loop's thread.
  virtual void start(Handlers handlers) = 0;
  // Stops accepting and closes the endpoint; no callback comes after it.
  virtual void close() = 0;
};

}  // namespace norbeck::daemon
