// norbeckctl's defaults and words on Windows: where the library, norbeckd
// and its control pipe are looked for, and the phrases of its messages
// that name them.  The POSIX ones are in platform/posix/platform_defaults.h.
#pragma once

namespace norbeck::cli {

// The library's default serial port and service pipe, and norbeckd's
// control pipe and configuration file (under %ProgramData%, which
// settings_path() in the service expands; shown here as written).
inline constexpr const char* kDefaultSerialPort = "COM5";
inline constexpr const char* kDefaultServiceSocket = R"(\\.\pipe\norbeck)";
inline constexpr const char* kDefaultControlSocket = R"(\\.\pipe\norbeck-control)";
inline constexpr const char* kDefaultServiceConfig = R"(%ProgramData%\Norbeck\norbeckd.conf)";

// What the control endpoint is called in messages.
inline constexpr const char* kControlEndpoint = "control pipe";
// `check` when no other process holds a lock on the port.
inline constexpr const char* kNoLockersSeen = "not known (Windows keeps no locks on a port)";
// `check` when no other process has the port open: Windows does not say
// who holds a COM port.
inline constexpr const char* kNoHoldersSeen = "not known (Windows does not say who holds a port)";
// The help line of `reload`: who may ask for it.
inline constexpr const char* kReloadHelp =
    "make norbeckd read its configuration again (an administrator, elevated)";
// How to start the service.
inline constexpr const char* kStartService =
    "start the service (sc start norbeckd, or net start norbeckd)";
// The local group whose members may use the data pipe and the control
// pipe's read-only verbs.
inline constexpr const char* kUsersGroup = "Norbeck Users";

}  // namespace norbeck::cli
