#include "com_port_channel.h"

namespace norbeck::wintest {

ComPortChannel::~ComPortChannel() {
  if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
}

bool ComPortChannel::open(const std::string& port, std::string& error) {
  h_ = ::CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h_ == INVALID_HANDLE_VALUE) {
    error = "cannot open the simulator's command channel " + port + " (error " +
            std::to_string(::GetLastError()) + ")";
    return false;
  }
  // A read returns when all the bytes asked for have come, or after 10 s.
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 10000;
  t.WriteTotalTimeoutConstant = 10000;
  if (!::SetCommTimeouts(h_, &t)) {
    error =
        "SetCommTimeouts failed on " + port + " (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
  return true;
}

bool ComPortChannel::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return true;
}

bool ComPortChannel::read_line(std::string& line) {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // One byte, waiting for it; then whatever else has come with it.
    char chunk[4096];
    DWORD n = 0;
    if (!::ReadFile(h_, chunk, 1, &n, nullptr) || n == 0) return false;
    buffer_.append(chunk, n);
    DWORD errors = 0;
    COMSTAT stat{};
    if (::ClearCommError(h_, &errors, &stat) && stat.cbInQue > 0) {
      const DWORD want =
          stat.cbInQue < sizeof chunk ? stat.cbInQue : static_cast<DWORD>(sizeof chunk);
      if (!::ReadFile(h_, chunk, want, &n, nullptr)) return false;
      buffer_.append(chunk, n);
    }
  }
}

bool ComPortChannel::wait_for_end() {
  // A read does not notice that the far end has gone (it waits out its
  // time-out and returns no bytes); ClearCommError fails at once.
  const DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < 10000) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(h_, &errors, &stat)) {
      buffer_.clear();
      return true;
    }
    char chunk[4096];
    DWORD n = 0;
    if (stat.cbInQue > 0) {
      const DWORD want =
          stat.cbInQue < sizeof chunk ? stat.cbInQue : static_cast<DWORD>(sizeof chunk);
      (void)::ReadFile(h_, chunk, want, &n, nullptr);
    } else {
      ::Sleep(10);
    }
  }
  return false;
}

}  // namespace norbeck::wintest
