// Connecting to a local service over a Unix stream socket, bounded in time.
// Needs nothing of the other layers: the norbeckctl tool links it too.
#pragma once

#include <cstdint>

namespace norbeck {

// What the service sends a client once it has taken its connection: an end
// byte outside any frame, which a frame reader discards as noise.
constexpr std::uint8_t kServiceGreeting = 0xF2;

// Connects a close-on-exec Unix stream socket to path.  A listener whose
// backlog is full gets up to timeout_ms to accept.  Returns the (blocking)
// descriptor, or -1 with errno set (ENAMETOOLONG for a path too long for a
// socket address, ECONNREFUSED for a socket file that nobody listens on).
int connect_unix_socket(const char* path, int timeout_ms);

// Connects a non-blocking, close-on-exec Unix stream socket to the service
// at path and waits (at most 1000 ms) for the service's greeting.  Returns
// the descriptor, or -1 with errno set (ECONNREFUSED for a socket file that
// nobody listens on, or a service that refuses the client).
int connect_service_socket(const char* path);

}  // namespace norbeck
