/*
 * Norbeck.h - host library for the Norbeck power-management MCU.
 *
 * The MCU of the vehicle computer watches ignition and supply voltage,
 * switches the computer on and off with delays, protects the battery and
 * switches radios, SIM card, digital outputs and an RTC wake-up alarm.  This
 * library talks to it over a serial line (115200 baud, 8N1) with a small
 * framed protocol, and reads the BIOS version of the computer.
 *
 * The header compiles as C99 and as C++; every function has C linkage and is
 * exported under its plain name with the platform's default calling
 * convention.
 *
 * Port
 * ----
 * Connect() opens the device named by the environment variable NORBECK_PORT
 * when it is set and not empty; otherwise the fifth serial port: /dev/ttyS4
 * on Linux and other POSIX systems, "COM5" (then "\\.\COM5") on Windows.  The
 * variable is read at every Connect().  The port is opened exclusively: while
 * one process holds it, Connect() in another process returns
 * NORBECK_ERR_NOT_CONNECTED (-1).
 *
 * On Linux the line may instead be shared by the norbeckd service, which
 * holds the port and passes each program's requests to the MCU one at a
 * time.  Connect() chooses, in this order:
 *   1. NORBECK_PORT set and not empty: through the service when it names a
 *      Unix socket (-1 if that socket accepts no connection), else that
 *      serial device as above;
 *   2. the service socket, NORBECK_SOCKET when set and not empty, else
 *      /run/norbeck/norbeckd.sock, when it accepts a connection;
 *   3. /dev/ttyS4.
 * A socket file nobody listens on (the service has stopped) counts as no
 * service.  Through the service every function behaves as described here;
 * Connect() returns 1 once the service accepts, even while the service has
 * no MCU line (calls then return -4), and a service that goes away during a
 * connection makes calls return -2 or -4, as a lost port does, until
 * Disconnect() and Connect() again.
 *
 * On Windows the norbeckd service shares the line the same way through its
 * named pipe, \\.\pipe\norbeck.  Connect() chooses, in this order:
 *   1. NORBECK_PORT set and not empty: through the service when it names a
 *      pipe (it starts with \\.\pipe\, in any case; -1 if that pipe does
 *      not take the connection), else that serial port as above;
 *   2. the service's pipe, NORBECK_SOCKET when set and not empty, else
 *      \\.\pipe\norbeck, when it exists;
 *   3. COM5.
 * A pipe exists only while its service runs.  A pipe that exists but does
 * not take the connection (the caller is not allowed to use it, every
 * instance is still busy after 1000 ms, or the service does not greet
 * within 1000 ms) makes Connect() return -1 without trying COM5, which the
 * service holds: as on Linux, where the serial port is then held by the
 * service.  The service may identify the caller but not act as it
 * (SECURITY_IDENTIFICATION).  Through the pipe every function behaves as
 * through the Linux socket above, the service ending included.
 *
 * Return codes
 * ------------
 * Every device function (Get..., Set..., Connect) returns a 32-bit int:
 *   1          NORBECK_SUCCESS: the MCU answered and accepted; a query's
 *              out-parameters are written.  Only 1 means success.
 *   0          NORBECK_REPLY_REJECTED: a reply came with the wrong data length,
 *              or a control command's MCU result byte was 0.
 *   2 .. 255   a control command's MCU result byte, passed through unchanged
 *              (never for SetRTCTimer, which folds every other byte to 0).
 *  -1          NORBECK_ERR_NOT_CONNECTED: no open port (Connect: the port could
 *              not be opened or configured).
 *  -2          NORBECK_ERR_WRITE: writing the request to the port failed.
 *  -4          NORBECK_ERR_TIMEOUT: no valid reply within 1000 ms.
 *  -5          NORBECK_ERR_THREAD (Connect only): the receiver thread could not
 *              be started; the port was closed again.
 *  -6          NORBECK_ERR_RANGE: an argument is out of its range; nothing sent.
 *  -13         NORBECK_ERR_NULL_POINTER: an out-parameter is NULL; nothing sent.
 * The connection check comes before the argument checks: without a connection
 * every device function returns -1, whatever its arguments.  Out-parameters
 * are written only when the result is 1; on every other result they keep what
 * the caller put there.
 *
 * Threads
 * -------
 * Device functions may be called from any thread.  A library-wide request
 * lock lets one device call run at a time; a call blocks for the wait on that
 * lock, the write of its request frame (at most 1500 ms) and at most 1000 ms
 * for the reply.
 * A receiver thread, started by Connect() and stopped by Disconnect(), reads
 * the port and completes the waiting call.  Event callbacks run on
 * short-lived notification threads, entered in the order the events arrived;
 * never on the caller's thread and never on the receiver thread (see
 * RegisterCallBackFunction for their order and bounds).
 *
 * Connect() and Disconnect() may be called from any thread, including from
 * inside an event callback, and from several threads at once.  They do not
 * take the request lock; they take turns among themselves, so the receiver
 * thread is started and stopped by one of them at a time and joined exactly
 * once, and every one of them returns promptly (either may first wait for
 * a Connect() running on another thread, which is bounded as described
 * below).  Neither waits for a callback that is running, so a callback that
 * calls Disconnect() or Connect() never waits for itself; a callback may
 * still be running after Disconnect() has returned.  A device call that is
 * running on another thread when Disconnect() closes the port ends with -1
 * (it had not sent its request yet) or -4 (it was waiting for the reply,
 * which can no longer arrive) within its usual bound, unless its reply came
 * first; the next call returns -1 until Connect() succeeds again.  The same
 * holds when Connect() closes an open connection to open it anew.
 *
 * Replies carry no request identifier: a request takes the first reply of
 * its command that arrives while it waits.  A reply that comes after its
 * request has given up with -4 (the MCU answered later than 1000 ms) is
 * therefore taken by the next request for the same command if that request
 * is already waiting when it arrives (measured: a reply sent after 1.05 s
 * was returned by the following call), and that call then returns 1 with
 * the earlier request's answer.  Other commands are not affected, and a late
 * reply that arrives before the next request of its command starts is
 * discarded.  So after a -4, do not trust the next value of that command at
 * once: wait a moment (say another second) before calling it again, so that
 * a late reply lands before the call and is discarded, and trust the value
 * of the first call that returns 1 after such a pause.  If -4 keeps coming
 * back, the MCU answers at or beyond the bound and any value of that command
 * may be one call old.  A control that returned -4 may or may not have taken
 * effect: read the matching query back, with the same care, to know.
 *
 * Unloading: the library must not be unloaded (dlclose, FreeLibrary), nor
 * the process left to run its exit-time destructors, while a callback may
 * still run: a callback thread would then run code or touch state that is
 * gone.  Before unloading, call Disconnect() (no new events come), register
 * null callbacks, and let callbacks that are running return.
 *
 * Errors
 * ------
 * Errors are reported only by return values.  The library writes no log and
 * shows no messages.
 */
#ifndef NORBECK_H
#define NORBECK_H

#include <stdint.h>

#include "norbeck_version.h" /* NORBECK_VERSION_MAJOR, _MINOR, _PATCH */

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(NORBECK_BUILDING_LIBRARY)
#    define NORBECK_API __declspec(dllexport)
#  elif defined(NORBECK_STATIC)
#    define NORBECK_API
#  else
#    define NORBECK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define NORBECK_API __attribute__((visibility("default")))
#else
#  define NORBECK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Return codes ------------------------------------------------------ */
#define NORBECK_SUCCESS           1
#define NORBECK_REPLY_REJECTED    0
#define NORBECK_ERR_NOT_CONNECTED (-1)
#define NORBECK_ERR_WRITE         (-2)
#define NORBECK_ERR_TIMEOUT       (-4)
#define NORBECK_ERR_THREAD        (-5)
#define NORBECK_ERR_RANGE         (-6)
#define NORBECK_ERR_NULL_POINTER  (-13)

/* ---- Connection -------------------------------------------------------- */

/*
 * Open the port (see "Port" above), configure it raw at 115200 8N1 without
 * flow control, discard whatever waited in its queues, and start the receiver
 * thread.  A connection that is already open is closed first.
 * Returns 1 when connected, -1 when the port cannot be opened or configured
 * (or is held by another process), -5 when the receiver thread cannot be
 * started.  Blocks until the receiver runs (at most about 5 s).
 */
NORBECK_API int32_t Connect(void);

/*
 * Stop the receiver thread and close the port.  Does nothing for what is not
 * open; never blocks for long (the receiver is woken at once).  May be called
 * from any thread, event callbacks included, also while other threads call
 * Connect(), Disconnect() or device functions (see "Threads" above).
 * Event registrations stay in force.
 */
NORBECK_API void Disconnect(void);

/* ---- Events ------------------------------------------------------------ */

/*
 * An event callback receives the MCU's one-byte event code (0..255,
 * zero-extended).  Shutdown codes: 1 power button off, 2 input voltage too
 * low, 3 input voltage too high, 6 direct power off.  Alarm codes: 1 voltage
 * too low, 2 voltage too high.  Other values are passed through as well.
 */
typedef void (*EventCallback)(uint32_t code);

/*
 * Replace both registrations at once; NULL removes one.  May be called at any
 * time, with or without a connection; takes no lock, sends nothing, and does
 * not wait for a callback that is running.  Registrations stay in force
 * across Connect() and Disconnect().
 *
 * Callback contract: every event runs its callback on a notification
 * thread (never the caller's, never the receiver's; the receiver never waits
 * for a callback).  Callbacks are entered one at a time in the order the
 * events arrived on the line, whatever their kinds: the callback of an event
 * is entered only after the callback of the event before it has returned.
 * A callback may call the library's
 * device functions (they wait for the request lock like any caller) and may
 * block without holding up replies to other calls; while it blocks, the
 * callbacks of later events wait for it (in the queue below), so whatever a
 * callback does with its event happens in arrival order.  A callback should
 * therefore return soon and hand slow work to a thread of its own.  Callbacks
 * still run on other threads than the caller's, so they must be safe to run
 * concurrently with the caller's code.  The registration is read when the
 * event's turn comes: a callback removed before then is not called.
 *
 * Bounds: at most 16 notification threads exist at once.  An event that finds
 * all of them taken (by events in or waiting for their callback) waits, in
 * arrival order, in a queue of at most 4096 events, and the next thread to
 * return from a callback takes it.  An
 * event that finds that queue full is dropped (as is one for which no thread
 * can be started while none exists), and counted: GetDroppedEventCount()
 * returns the count.  An event that arrives with no callback registered for
 * its kind is dropped without being counted.
 */
NORBECK_API void RegisterCallBackFunction(EventCallback shutdown_callback,
                                          EventCallback alarm_callback);

/* ---- Queries -----------------------------------------------------------
 * Each sends one query to the MCU and returns 1 with the out-parameters
 * written, 0 (reply of the wrong length), -1, -2, -4 or -13 (see above).
 * Every value is zero-extended; bit fields are 0 or 1.
 */

/* MCU firmware version, 0..255. */
NORBECK_API int32_t GetMCUVersion(int32_t *version);
/* OS control setting, 0..255. */
NORBECK_API int32_t GetOSControl(int32_t *os_control);
/* Ignition status, 0..255. */
NORBECK_API int32_t GetIgnitionStatus(int32_t *ignition);
/* Supply voltage in millivolts (the MCU reports 10 mV units): 0..655350. */
NORBECK_API int32_t GetSupplyVoltage(int32_t *millivolts);
/* Power input type, 0..255. */
NORBECK_API int32_t GetPowerType(int32_t *power_type);
/* Delay options.  Note the order: power-off code (0..7), power-on code (0..7),
 * delay-off switch (0/1), delay-on switch (0/1); SetDelayTimeOption() takes
 * them in another order. */
NORBECK_API int32_t GetDelayTimeOption(int32_t *power_off_code, int32_t *power_on_code,
                                       int32_t *delay_off_switch, int32_t *delay_on_switch);
/* Startup/shutdown (battery protection) option, 0..255. */
NORBECK_API int32_t GetStartupShutdownOption(int32_t *option);
/* Wake-up alarm time, each field 0..255 as the MCU holds it. */
NORBECK_API int32_t GetAlarmTimer(int32_t *hours, int32_t *minutes, int32_t *seconds);
/* WWAN power switch and WWAN wake-up switch, each 0/1. */
NORBECK_API int32_t GetWWANStatus(int32_t *wwan_switch, int32_t *wwan_wakeup_switch);
/* Wi-Fi status, 0..255. */
NORBECK_API int32_t GetWiFiStatus(int32_t *wifi);
/* LAN wake-up status, 0..255. */
NORBECK_API int32_t GetLANStatus(int32_t *lan);
/* RTC wake-up status, 0/1. */
NORBECK_API int32_t GetRTCStatus(int32_t *rtc);
/* Digital outputs 1..3, each 0/1. */
NORBECK_API int32_t GetMDOStatus(int32_t *line1, int32_t *line2, int32_t *line3);
/* Digital inputs 1..3, each 0/1. */
NORBECK_API int32_t GetMDIStatus(int32_t *line1, int32_t *line2, int32_t *line3);
/* Selected SIM card, 0..255. */
NORBECK_API int32_t GetSIMCardStatus(int32_t *sim_card);

/* ---- Controls ----------------------------------------------------------
 * Each checks its arguments (a value is in range only between 0 and its
 * maximum; negative values are out of range), sends one control command and
 * returns the MCU's result byte: 1 accepted, 0 or 2..255 not accepted.
 * Further -1, -2, -4, or -6 (argument out of range, nothing sent).
 */

/* Boot mode 0..2. */
NORBECK_API int32_t SetBootMode(int32_t mode);
/* OS control 0..1. */
NORBECK_API int32_t SetOSControl(int32_t os_control);
/* Set the MCU's clock: hours 0..23, minutes 0..59, seconds 0..59.
 * Returns 1 when accepted and 0 for any other result byte. */
NORBECK_API int32_t SetRTCTimer(int32_t hours, int32_t minutes, int32_t seconds);
/* Delay options: power-off code 0..7, delay-off switch 0..1, power-on code
 * 0..7, delay-on switch 0..1 (not the order of GetDelayTimeOption()). */
NORBECK_API int32_t SetDelayTimeOption(int32_t power_off_code, int32_t delay_off_switch,
                                       int32_t power_on_code, int32_t delay_on_switch);
/* Startup/shutdown option 0..3. */
NORBECK_API int32_t SetStartupShutdownOption(int32_t option);
/* Wake-up alarm: hours 0..23, minutes 0..59, seconds 0..59. */
NORBECK_API int32_t SetAlarmTimer(int32_t hours, int32_t minutes, int32_t seconds);
/* WWAN switch 0..1, WWAN wake-up switch 0..1. */
NORBECK_API int32_t SetWWANControl(int32_t wwan_switch, int32_t wwan_wakeup_switch);
/* Wi-Fi 0..1. */
NORBECK_API int32_t SetWiFiControl(int32_t wifi);
/* LAN wake-up 0..1. */
NORBECK_API int32_t SetLANControl(int32_t lan);
/* RTC wake-up 0..1. */
NORBECK_API int32_t SetRTCControl(int32_t rtc);
/* Store the MCU's settings in its flash. */
NORBECK_API int32_t SetFlashUpdate(void);
/* Digital outputs 1..3, each 0..1. */
NORBECK_API int32_t SetMDOControl(int32_t line1, int32_t line2, int32_t line3);
/* SIM card 0..1. */
NORBECK_API int32_t SetSIMCardSelect(int32_t sim_card);

/* ---- Library version ----------------------------------------------------
 * Writes the library's version, the NORBECK_VERSION_MAJOR and
 * NORBECK_VERSION_MINOR of the headers it was built with, to *major and
 * *minor when both pointers are non-NULL; writes nothing otherwise.  Takes
 * no lock, needs no connection, sends nothing.
 */
NORBECK_API void Get_DLL_Version(int32_t *major, int32_t *minor);

/* ---- BIOS version -------------------------------------------------------
 * The BIOS Version string of the computer's SMBIOS BIOS Information
 * structure (type 0), at most 999 characters.  Independent of the serial
 * connection: needs no Connect(), takes no lock, sends nothing.  Returns 1 on
 * success and 0 on failure.  Each call reads the table anew; nothing is
 * cached.
 *
 * Table source: on Windows the raw SMBIOS table from WMI (class
 * MSSMBios_RawSMBiosTables in ROOT\WMI; a thread in a single-threaded COM
 * apartment gets 0).  On Linux /sys/firmware/dmi/tables/DMI, which only root
 * may read; otherwise the text of /sys/class/dmi/id/bios_version (readable by
 * every user, its final newline removed), so both give the same version.
 *
 * Results: 0 when no table source can be reached (neither file on Linux), when
 * the table has 64000 bytes or more, when the table is malformed (a structure
 * reaching past the end of the 64000-byte table buffer), or when the text
 * does not fit.  The walk goes on past the end-of-table structure and reads
 * the zero bytes after the table data as a BIOS structure without strings: a
 * table without a BIOS structure, an empty table (also no table data from
 * WMI), or a version string number of 0 or beyond the structure's strings
 * (or beyond its 25th) give 1 with an empty text.
 *
 * The library keeps one table buffer per process: do not call these
 * functions from two threads at the same time.
 */

/* UTF-16 code unit: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32) || defined(__CYGWIN__)
typedef wchar_t NorbeckWChar;
#elif defined(__cplusplus)
typedef char16_t NorbeckWChar;
#else
typedef uint_least16_t NorbeckWChar;
#endif

/* Narrow text into buffer of size bytes (NUL included): the table's bytes as
 * they are (the system ANSI code page on Windows; on Linux usually ASCII or
 * UTF-8).  When the text does not fit (length size or more), buffer receives
 * an empty text and the result is 0.  A NULL buffer or a size below 1
 * returns 0 and writes nothing; so does any other failure. */
NORBECK_API unsigned char Get_BIOS_Version(char *buffer, int32_t size);

/* UTF-16 text into buffer of capacity units (NUL included).  The text is
 * converted from the system ANSI code page on Windows; elsewhere each well-
 * formed UTF-8 sequence gives its character and every other byte the Latin-1
 * character of its value.  The capacity is checked against the length of the
 * narrow text: a text of capacity bytes or more returns 0 even where its
 * UTF-16 form would be shorter.  On failure (also a NULL buffer or a capacity
 * of 0) buffer is not written. */
NORBECK_API unsigned char Get_BIOS_Version_W(NorbeckWChar *buffer, uint32_t capacity);

/* ---- Extension: dropped events -------------------------------------------
 * Added to this library's interface after its first 34 functions; a program
 * that must also run with a library without it looks it up at run time
 * (dlsym, GetProcAddress) instead of linking it.
 *
 * The number of events this library has dropped since it was loaded because
 * they found the notification queue full (see "Bounds" at
 * RegisterCallBackFunction), or because no notification thread could be
 * started while none existed.  An event dropped for want of a registered
 * callback is not counted.  One count for the process, whichever way the
 * events came (the port or the service); it only rises, across Connect()
 * and Disconnect().  A program that shows events should say so when the
 * count rises while it watches: what it shows is then incomplete.  May be
 * called from any thread, event callbacks included; takes no lock, needs no
 * connection, sends nothing.
 */
NORBECK_API uint64_t GetDroppedEventCount(void);

#ifdef __cplusplus
}
#endif

#endif /* NORBECK_H */
