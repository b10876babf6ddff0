// The walk over a raw SMBIOS structure table to the BIOS Version string.
//
// A table is a run of structures from offset 0.  Each has a formatted area
// (byte 0 type, byte 1 formatted length counted from byte 0, bytes 2-3 handle)
// followed by its string set: NUL-terminated strings and one more NUL, or two
// NULs when it has none.  The BIOS Information structure has type 0; its byte
// 5 is the number (from 1) of the BIOS Version string, 0 meaning none.
//
// The routines work on fixed areas and never allocate.  They share static
// scratch areas, so calls must not overlap (the library's BIOS calls run one
// at a time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace norbeck {
namespace smbios {

// The table buffer, and the structure copy of one walk.
constexpr std::size_t kTableBufferSize = 64000;
// The most table data the table buffer takes: its last byte stays zero.
constexpr std::size_t kMaxTableData = kTableBufferSize - 1;
// String slots of one structure: 25 strings of at most 999 characters.
constexpr std::size_t kStringSlotCount = 25;
constexpr std::size_t kStringSlotSize = 1000;
// The picked version text, NUL included: at most 999 characters.
constexpr std::size_t kVersionTextSize = 1000;
// BIOS Information: its type and the offset of its version string number.
constexpr std::uint8_t kBiosInformationType = 0;
constexpr std::size_t kBiosVersionNumberOffset = 5;

// Writes string number `number` of `structure` into `out` (kVersionTextSize
// bytes), cut to 999 characters; an empty text when `number` is 0, beyond the
// structure's last string or beyond the 25 string slots.  `structure` must be
// readable for kTableBufferSize bytes (the walk passes its structure copy, zero
// after the structure); nothing past that is read even in malformed data.
void PickStructureString(unsigned number, const std::uint8_t* structure, char* out);

// Walks `table` (kTableBufferSize bytes) from offset 0 to the first structure
// of type 0 and copies its BIOS Version string, NUL-terminated, into `buffer`
// of `size` bytes.
//  - The walk does not stop at the end-of-table structure (type 127): zero
//    bytes after the table data read as a type-0 structure without strings,
//    whose version is the empty text.
//  - A structure whose formatted area or string set would reach past the end
//    of `table` (including a string set not ended by two NULs inside it) ends
//    the walk: false.  So does a BIOS Information structure of
//    kTableBufferSize bytes or more.
//  - A text that does not fit in `size` bytes: false, and `buffer` holds an
//    empty text.
//  - A null `buffer` or a `size` below 1: false, nothing written.
bool FindBiosVersion(const std::uint8_t* table, char* buffer, std::int32_t size);

}  // namespace smbios
}  // namespace norbeck
