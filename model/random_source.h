// The system's random source and the process id, for random_id.cpp: the
// platform's (platform/posix: getrandom, getpid; platform/win32:
// BCryptGenRandom, GetCurrentProcessId).
#pragma once

#include <cstddef>
#include <cstdint>

namespace norbeck::model {

// Fills `size` bytes; false when the system's source failed.
bool system_random(std::uint8_t* out, std::size_t size);
std::int64_t process_id();

}  // namespace norbeck::model
