// Reading the file `config apply` takes (platform/<os>/settings_file.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "exit_codes.h"

namespace norbeck::cli {

// What `config apply` reads: `config dump` prints a few hundred bytes nested
// two levels deep, so these bounds leave room for any hand-written file and
// keep a runaway input (/dev/zero, a generated file) from filling the memory
// or the stack.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;  // 1 MiB
constexpr int kMaxSettingsDepth = 32;

// The whole file, or standard input for "-", up to kMaxSettingsBytes.
std::optional<Failure> read_settings_text(const std::string& file, std::string* text);

}  // namespace norbeck::cli
