// SMBIOS structure tables for the BIOS version tests and the fuzz seed corpus
// (write_corpus.cpp writes every walk case's table into
// tests/fuzz/corpus/smbios/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace smbios_fixtures {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTableBufferSize = 64000;

// Builds a table image structure by structure.
class Table {
 public:
  // A structure of `type` with formatted length 4 + fields.size(), then its
  // strings (each with its NUL, then one more NUL; two NULs when none).
  Table& add(std::uint8_t type, const Bytes& fields, const std::vector<std::string>& strings) {
    bytes_.push_back(type);
    bytes_.push_back(static_cast<std::uint8_t>(4 + fields.size()));
    bytes_.push_back(static_cast<std::uint8_t>(handle_ & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(handle_ >> 8));
    ++handle_;
    bytes_.insert(bytes_.end(), fields.begin(), fields.end());
    for (const std::string& s : strings) {
      bytes_.insert(bytes_.end(), s.begin(), s.end());
      bytes_.push_back(0);
    }
    if (strings.empty()) bytes_.push_back(0);
    bytes_.push_back(0);
    return *this;
  }

  // A BIOS Information structure (type 0, formatted length 0x18): vendor is
  // string 1, release date string 3, the version string number is byte 5.
  Table& bios(std::uint8_t version_number, const std::vector<std::string>& strings) {
    Bytes fields(0x18 - 4, 0);
    fields[0] = 1;               // vendor
    fields[1] = version_number;  // BIOS version (byte 5)
    fields[2] = 0x00;            // starting address segment F000
    fields[3] = 0xF0;
    fields[4] = 3;     // release date
    fields[5] = 0xFF;  // ROM size
    fields[6] = 0x80;  // characteristics
    return add(0, fields, strings);
  }

  // System Information with strings, Processor without strings.
  Table& system(const std::vector<std::string>& strings) {
    return add(1, Bytes{1, 2, 3, 4}, strings);
  }
  Table& processor_without_strings() { return add(4, Bytes(0x2A - 4, 0), {}); }
  Table& end_of_table() { return add(127, {}, {}); }

  // A System Information structure with one string, sized so that the table
  // ends exactly at `offset`.
  Table& pad_to(std::size_t offset) {
    if (offset < bytes_.size() + 6) throw std::logic_error("pad_to: no room for a structure");
    const std::size_t len = offset - bytes_.size() - 6;
    return len == 0 ? add(1, {}, {}) : add(1, {}, {std::string(len, 'p')});
  }

  Table& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Table& raw(std::size_t count, std::uint8_t value) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::uint16_t handle_ = 0;
};

inline std::vector<std::string> three_strings(const std::string& version) {
  return {"Vendor Inc.", version, "03/14/2024"};
}

// What a walk over a table gives.
enum class Outcome {
  kText,       // success with `text`
  kTooLong,    // failure, the buffer holds an empty text
  kMalformed,  // failure, the buffer is not written
};

struct WalkCase {
  const char* name;
  Bytes table;  // at most kTableBufferSize bytes; the rest of the buffer is zero
  std::int32_t size;
  Outcome outcome;
  std::string text;
};

inline std::vector<WalkCase> walk_cases() {
  const std::string v31(31, '7'), v32(32, '7');
  std::vector<std::string> thirty;
  for (int i = 1; i <= 30; ++i) thirty.push_back("s" + std::to_string(i));
  const std::string long_string(1500, 'x');
  Bytes header_at_last_byte = Table().pad_to(kTableBufferSize - 1).raw(1, 0x00);
  Bytes formatted_past_end =
      Table().pad_to(kTableBufferSize - 10).raw({0x00, 0x18, 0, 0, 1, 2, 0, 0xF0, 3, 0});
  Bytes strings_past_end =
      Table().pad_to(kTableBufferSize - 50).raw({0x00, 0x18, 0, 0, 1, 1}).raw(18, 0).raw(26, 'V');
  // Only the formatted area fits: the strings would start at the last byte.
  Bytes strings_at_last_byte =
      Table().pad_to(kTableBufferSize - 1 - 0x18).raw({0x00, 0x18, 0, 0, 1, 1}).raw(18, 0);
  Bytes unterminated_other = Table().raw({1, 4, 0, 0}).raw(kTableBufferSize - 4, 'A');
  return {
      {"bios_first", Table().bios(2, three_strings("1.07.0012")).end_of_table(), 1000,
       Outcome::kText, "1.07.0012"},
      {"bios_after_other_structures",
       Table()
           .system({"Maker", "Model X", "SN0001"})
           .processor_without_strings()
           .system({"Board"})
           .bios(2, three_strings("R2.5"))
           .end_of_table(),
       1000, Outcome::kText, "R2.5"},
      {"bios_after_end_of_table",
       Table().system({"Maker"}).end_of_table().bios(2, three_strings("after end")), 1000,
       Outcome::kText, "after end"},
      {"version_number_0", Table().bios(0, three_strings("unused")).end_of_table(), 1000,
       Outcome::kText, ""},
      {"version_number_beyond_last", Table().bios(4, three_strings("unused")).end_of_table(), 1000,
       Outcome::kText, ""},
      {"bios_without_strings", Table().bios(2, {}).end_of_table(), 1000, Outcome::kText, ""},
      {"empty_table", Bytes{}, 1000, Outcome::kText, ""},
      {"no_bios_structure", Table().system({"Maker"}).processor_without_strings().end_of_table(),
       1000, Outcome::kText, ""},
      {"version_31_chars_size_32", Table().bios(2, three_strings(v31)).end_of_table(), 32,
       Outcome::kText, v31},
      {"version_32_chars_size_32", Table().bios(2, three_strings(v32)).end_of_table(), 32,
       Outcome::kTooLong, ""},
      {"empty_version_size_1", Table().bios(0, three_strings("x")), 1, Outcome::kText, ""},
      {"non_ascii_version", Table().bios(2, three_strings("R\xC3\xA9v 1.0 \xE9\xFF")), 1000,
       Outcome::kText, "R\xC3\xA9v 1.0 \xE9\xFF"},
      // Malformed string set: an empty first string still counts.
      {"empty_first_string", Table().bios(2, {"", "B"}), 1000, Outcome::kText, "B"},
      {"formatted_length_below_2",
       Table().raw({5, 0, 0}).raw({9, 1, 0, 0}).bios(2, three_strings("found")), 1000,
       Outcome::kText, "found"},
      {"string_25_of_30", Table().bios(25, thirty), 1000, Outcome::kText, "s25"},
      {"string_26_of_30", Table().bios(26, thirty), 1000, Outcome::kText, ""},
      {"string_of_1500_chars", Table().bios(1, {long_string}), 1000, Outcome::kText,
       std::string(999, 'x')},
      {"string_of_1500_chars_size_999", Table().bios(1, {long_string}), 999, Outcome::kTooLong, ""},
      {"bios_structure_63999_bytes",
       Table().bios(1, {std::string(kTableBufferSize - 1 - 0x18 - 2, 'v')}), 1000, Outcome::kText,
       std::string(999, 'v')},
      {"bios_structure_64000_bytes",
       Table().bios(1, {std::string(kTableBufferSize - 0x18 - 2, 'v')}), 1000, Outcome::kMalformed,
       ""},
      {"bios_at_end_of_full_table", Table().pad_to(kTableBufferSize - 0x18 - 6).bios(1, {"end"}),
       1000, Outcome::kText, "end"},
      {"header_at_last_byte", header_at_last_byte, 1000, Outcome::kMalformed, ""},
      {"formatted_area_past_end", formatted_past_end, 1000, Outcome::kMalformed, ""},
      {"strings_past_end", strings_past_end, 1000, Outcome::kMalformed, ""},
      {"strings_start_at_last_byte", strings_at_last_byte, 1000, Outcome::kMalformed, ""},
      {"unterminated_other_structure", unterminated_other, 1000, Outcome::kMalformed, ""},
  };
}

}  // namespace smbios_fixtures
