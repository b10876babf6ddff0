// What a wait on POSIX watches for an interruption (platform/posix only).
#pragma once

namespace norbeck::cli {

// Readable once SIGINT or SIGTERM came after wake_on_interruption(); -1
// when no pipe could be made.
int interruption_fd();

}  // namespace norbeck::cli
