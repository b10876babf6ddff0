// How norbeckd starts a program on Windows (a hook from hooks.d, the
// [Shutdown] Command): the pieces the service's loop then drives.
//
// A hook is a file in the hooks directory opened first by
// open_trusted_file() (no reparse point, owner SYSTEM, Administrators or the
// service's account, nobody else may change it), and that handle, which
// shares neither writing nor deleting, is held until the program has ended:
// the name cannot be given another file between the check and the start.
// What runs it, by its name's end (in any case):
//   .exe         the program itself;
//   .cmd, .bat   %SystemRoot%\System32\cmd.exe /d /s /c ""<path>" <args>";
//   .ps1         %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe
//                -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "<path>" <args>
// Any other file is not a hook (left out with a log line).  cmd.exe reads
// its command line with its own rules: a path or an argument holding one of
// " % ^ & | < > ! ( ) or a control character is refused rather than quoted.
//
// The program gets a clean environment: SystemRoot, windir, ComSpec, PATH
// (%SystemRoot%\System32;%SystemRoot%;%SystemRoot%\System32\Wbem;
// %SystemRoot%\System32\WindowsPowerShell\v1.0), TEMP and TMP (the
// service's), and the NORBECK_* values it is given.  Standard input is NUL;
// standard output and error go to one pipe whose reading end (overlapped)
// the loop reads and logs line by line.  The process starts suspended, goes
// into a job object of its own (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) and only
// then runs: every process it starts is in the job, and ending the job at
// the time limit (TerminateJobObject) ends them all.  No console window.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "win_text.h"

namespace norbeckd::win {

using norbeck::daemon::win::Handle;

struct StartedProgram {
  Handle process;  // signalled when it ends (EventLoop::watch)
  Handle job;      // TerminateJobObject at the time limit; closing it ends what is left
  Handle output;   // the pipe's reading end, FILE_FLAG_OVERLAPPED (EventLoop::attach)
  DWORD pid = 0;
};

// The command line that runs `program` with `args` as above; false with
// `problem` for a file that is not a hook or text cmd.exe would read
// otherwise.
bool command_line(const std::string& program, const std::vector<std::string>& args,
                  std::wstring& application, std::wstring& line, std::string& problem);

// The environment block ("NAME=value\0...\0\0", sorted as Windows wants it)
// of the clean environment plus `env` ("NAME=value").
std::wstring environment_block(const std::vector<std::string>& env);

// Starts `program` (its path; keep the handle of open_trusted_file() open
// until the program has ended) with `args` and `env`.  False with `error`
// naming the program and the cause.
bool start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, StartedProgram& out, std::string& error);

}  // namespace norbeckd::win
