#include "sim_control.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace norbeck::wintest {

SimControl::~SimControl() {
  if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
}

bool SimControl::open(const std::string& port, std::string& error) {
  h_ = ::CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h_ == INVALID_HANDLE_VALUE) {
    error = "cannot open the simulator's command channel " + port + " (error " +
            std::to_string(::GetLastError()) + ")";
    return false;
  }
  // One byte per read, each waiting at most 10 s: an answer that does not
  // come is a failure, never a hang.
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 10000;
  t.WriteTotalTimeoutConstant = 10000;
  if (!::SetCommTimeouts(h_, &t)) {
    error = "SetCommTimeouts failed on " + port;
    return false;
  }
  if (!read_line(slave_path_) || slave_path_.empty()) {
    error = "the simulator did not announce its pseudo-terminal on " + port;
    return false;
  }
  return true;
}

bool SimControl::write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
      return false;
    done += n;
  }
  return true;
}

bool SimControl::read_line(std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(h_, &c, 1, &n, nullptr) || n == 0) return false;
    if (c == '\n') return true;
    if (c != '\r') line.push_back(c);
  }
}

std::string SimControl::command(const std::string& line) {
  if (!is_open()) return "";
  std::string answer;
  if (!write_all(line + "\n") || !read_line(answer)) {
    ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return "";
  }
  return answer;
}

std::string SimControl::ok(const std::string& line) {
  const std::string answer = command(line);
  if (answer.compare(0, 3, "ok ") != 0) throw std::runtime_error("simulator: '" + line + "' -> '" + answer + "'");
  return answer.substr(3);
}

std::vector<std::string> SimControl::request_wires() {
  // "ok N requests", then N lines "  i: class .. command .. data [..] wire XX XX".
  std::istringstream head(ok("log"));
  std::size_t count = 0;
  head >> count;
  std::vector<std::string> wires;
  for (std::size_t i = 0; i < count; ++i) {
    std::string entry;
    if (!read_line(entry)) throw std::runtime_error("simulator: log ended early");
    const std::size_t at = entry.find(" wire ");
    wires.push_back(at == std::string::npos ? entry : entry.substr(at + 6));
  }
  return wires;
}

std::string SimControl::state_field(const std::string& name) {
  std::istringstream in(ok("show"));
  for (std::string kv; in >> kv;) {
    if (kv.compare(0, name.size() + 1, name + "=") == 0) return kv.substr(name.size() + 1);
  }
  throw std::runtime_error("simulator: no field " + name + " in show");
}

void SimControl::quit() {
  if (!is_open()) return;
  (void)command("quit");
  ::CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
}

std::string hex_text(const std::vector<unsigned char>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

}  // namespace norbeck::wintest
