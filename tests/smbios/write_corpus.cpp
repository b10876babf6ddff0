// Writes every walk fixture table as a file <name>.bin into the directory
// given (a table shared by two cases once), the seed corpus of the SMBIOS
// fuzz target:
//   smbios_write_corpus tests/fuzz/corpus/smbios
#include <cstdio>
#include <set>
#include <string>

#include "smbios_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  std::set<smbios_fixtures::Bytes> written;
  for (const smbios_fixtures::WalkCase& c : smbios_fixtures::walk_cases()) {
    if (!written.insert(c.table).second) continue;
    const std::string path = std::string(argv[1]) + "/" + c.name + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(c.table.data(), 1, c.table.size(), f) != c.table.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
