// norbeckctl's defaults and words on Linux and other POSIX systems: where
// the library, norbeckd and its control socket are looked for, and the
// phrases of its messages that name them.  The Windows ones are in
// platform/win32/platform_defaults.h.
#pragma once

namespace norbeck::cli {

// The library's default serial port and service socket, and norbeckd's
// control socket and configuration file.
inline constexpr const char* kDefaultSerialPort = "/dev/ttyS4";
inline constexpr const char* kDefaultServiceSocket = "/run/norbeck/norbeckd.sock";
inline constexpr const char* kDefaultControlSocket = "/run/norbeck/control.sock";
inline constexpr const char* kDefaultServiceConfig = "/etc/norbeck/norbeckd.conf";

// What the control endpoint is called in messages.
inline constexpr const char* kControlEndpoint = "control socket";
// `check` when no other process holds a lock on the port.
inline constexpr const char* kNoLockersSeen = "no other process";
// `check` when no other process has the port open.
inline constexpr const char* kNoHoldersSeen = "no other process seen in /proc";
// The help line of `reload`: who may ask for it.
inline constexpr const char* kReloadHelp =
    "make norbeckd read its configuration again (root or its admin group)";

}  // namespace norbeck::cli
