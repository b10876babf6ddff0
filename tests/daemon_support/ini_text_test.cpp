// The Windows build's INI reader (ini_text.h, compiled here only for this
// test) against the Linux build's (read_ini_file over libinih): one table of
// texts, and many texts made of the same pieces at random, each read by
// both; the entries (file, line, section, key, value), the result and the
// error must be the same.  The Windows reader gets its text in pieces of
// several sizes, as ReadFile hands it over.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ini_file.h"
#include "ini_text.h"
#include "service_process.h"

namespace {

using norbeck::daemon::IniEntry;
using norbeck::testing::TempDir;

// One reader's whole outcome; expect_same compares two of them field by field, so the entries must
// also arrive in the same order.
struct Reading {
  std::vector<std::string> entries;  // "line [section] key=value"
  bool ok = false;
  std::string error;
};

// Refuses the keys that start with 'R', takes the others.
norbeck::daemon::IniHandler recorder(Reading& r) {
  return [&r](const IniEntry& e) -> std::string {
    r.entries.push_back(e.file + ":" + std::to_string(e.line) + " [" + e.section + "] <" + e.key +
                        ">=<" + e.value + ">");
    // A non-empty return is the refusal message: key "R" with value "1" gives "'1' refused". An
    // empty key is taken, because e.key[0] is read only after the emptiness check. The entry is
    // recorded before this decision, so refused entries appear in the list too.
    return !e.key.empty() && e.key[0] == 'R' ? "'" + e.value + "' refused" : "";
  };
}

Reading with_inih(const std::string& path) {
  Reading r;
  // The inih reader reads the file from disk; its result goes to ok and its message to error.
  r.ok = norbeck::daemon::read_ini_file(path, true, recorder(r), r.error);
  return r;
}

// Hands the reader the same text the file holds, in slices of `piece` bytes with a shorter last
// one, then lets finish() give the result and the error.
Reading with_text_reader(const std::string& path, const std::string& text, std::size_t piece) {
  Reading r;
  const norbeck::daemon::IniHandler handler = recorder(r);
  norbeck::daemon::IniTextReader reader(path, handler);
  // `at` runs 0, piece, 2*piece and so on; std::min keeps the last slice inside the text, e.g. 10
  // bytes in pieces of 7 go as 7 then 3. An empty text feeds nothing, so finish() alone decides.
  for (std::size_t at = 0; at < text.size(); at += piece)
    reader.feed(text.data() + at, std::min(piece, text.size() - at));
  r.ok = reader.finish(r.error);
  return r;
}

void expect_same(const TempDir& dir, const std::string& text, const std::string& what) {
  const std::string path = dir / "t.conf";
  {
    // The inner scope closes the stream, so the text is on disk before inih opens the path. Binary
    // mode keeps CR, NUL and byte-order-mark bytes as written, and trunc drops the previous case's
    // text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The inih reading is taken once and each piece size is checked against it.
  const Reading linux_reading = with_inih(path);
  // Pieces of 1 split every CRLF, byte order mark and UTF-8 sequence; 7 splits at odd offsets.
  // 4096 hands over every text here in one piece, since the longest is 12 lines of at most 201
  // bytes each.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const Reading windows_reading = with_text_reader(path, text, piece);
    EXPECT_EQ(windows_reading.entries, linux_reading.entries)
        << what << " (pieces of " << piece << ")";
    EXPECT_EQ(windows_reading.ok, linux_reading.ok) << what;
    EXPECT_EQ(windows_reading.error, linux_reading.error) << what;
  }
}

// The table builds lines of exact lengths from this: "K=" plus kLong.substr(2) is 2 + 196 = 198
// bytes. With substr(1) it is 199 bytes, and with substr(3) plus CR it is again 198.
const std::string kLong(198, 'x');

// Each case is a whole file; together they cover every rule in ini_text.h.
const std::vector<std::pair<const char*, std::string>> kCases = {
    {"empty file", ""},
    {"only a newline", "\n"},
    {"plain", "[Device]\nPort=/dev/ttyS4\nPollInterval = 1\n"},
    {"no final newline", "[Device]\nPort=x"},
    {"key before any section", "Port=1\n[D]\nK=2\n"},
    {"colon separator, first separator wins", "[D]\nK:1\nL=a=b:c\nM:=1\n"},
    {"white space around", " \t[D]\t\n\tK \t= \t v v \t\r\n"},
    {"CRLF lines", "[D]\r\nK=1\r\n\r\n  more\r\n"},
    {"vertical tab and form feed", "[D]\n\vK\f=\v1\f\n"},
    {"comments", "; c\n# c\n[D]\n  ; c\n  # c\nK=1\n;K=2\n#K=3\n"},
    {"inline comments", "[D] ;c\nK=v ;c\nL=v;c\nM=v\t;c ;d\nN= ;c\nO=;c\nP=v #c\nQ:\"q\" ;c\n"},
    {"comment in a key", "[D]\nK ;x=1\nL;=2\n"},
    {"comment in a section header", "[D ;x]\nK=1\n[E;x]\nL=1\n"},
    {"section kept as written", "[ Dev ]\nK=1\n[D]]\nL=1\n[D\\]\nM=1\n[E] trailing\nN=1\n"},
    {"empty section", "[D]\nK=1\n[]\nL=2\n  c\n"},
    {"unclosed section", "[D]\nK=1\n[E\n  c\nL=1\n"},
    {"long section name", "[" + std::string(70, 's') + "]\nK=1\n"},
    {"long key and its continuation", "[D]\n" + std::string(70, 'k') + "=1\n  c\n"},
    {"key without a value", "[D]\nK\nL=1\nM\t;x\n"},
    {"empty key and value", "[D]\n=v\n  c\nK=\n"},
    {"continuation", "[D]\nK=1\n  c ;not a comment\n\n  after blank\n# c\n  after comment\n"},
    {"continuation after a bad line", "[D]\nK=1\nbad\n  c\n"},
    {"continuation that looks like a header or key", "[D]\nK=1\n  [S]\n  L=2\n  [\n"},
    {"header ends continuation", "[D]\nK=1\n[S]\n  lone\n"},
    {"continuation of a refused key", "[D]\nR=1\n  c\nK=2\n"},
    {"refused then bad", "[D]\nR=1\nbad\n"},
    {"bad then refused", "[D]\nbad\nR=1\n"},
    {"refused twice", "[D]\nRa=1\nRb=2\n"},
    {"byte order mark", "\xEF\xBB\xBF[D]\nK=1\n"},
    {"byte order mark and indent", "\xEF\xBB\xBF  K=1\n"},
    {"byte order mark alone", "\xEF\xBB\xBF\n"},
    {"part of a byte order mark", "\xEF\xBB\n[D]\n"},
    {"byte order mark on line 2", "[D]\n\xEF\xBB\xBFK=1\n"},
    {"NUL ends the text of a line", std::string("[D]\nK=ab\0cd\nL\0=1\n", 17)},
    {"UTF-8 text", "[D]\nK=gr\xC3\xBC\xC3\x9F\n"},
    {"198 bytes is the longest line", "[D]\nK=" + kLong.substr(2) + "\n"},
    {"199 bytes is too long", "[D]\nK=" + kLong.substr(1) + "\n"},
    {"198 bytes with CR", "[D]\nK=" + kLong.substr(3) + "\r\n"},
    {"overlong last line without newline", "[D]\nK=" + kLong + "x"},
    {"overlong after a refused value", "[D]\nR=1\n" + kLong + "y\n"},
    {"overlong before a bad line", "[D]\n" + kLong + "y\nbad\n"},
    {"overlong line does not end a continuation", "[D]\nK=1\n" + kLong + "y\n  c\n"},
    {"overlong line as the first line", kLong + "\xEF\xBB\xBF\n[D]\nK=1\n"},
};

TEST(IniTextReader, ReadsTheTableAsTheLinuxReaderDoes) {
  TempDir dir;
  // One directory serves every case; each case overwrites the same t.conf.
  for (const auto& [what, text] : kCases) expect_same(dir, text, what);
}

// Texts of 1 to 12 lines drawn from pieces that sit on the rules' edges.
TEST(IniTextReader, ReadsRandomTextsAsTheLinuxReaderDoes) {
  // Each piece is one line without its end. Among them are an empty line, a lone space, a lone CR,
  // a bare byte order mark, an embedded NUL, and lines of 198 and 199 bytes.
  const std::vector<std::string> pieces = {"[D]",
                                           "[E] x",
                                           "[ F ]",
                                           "[G",
                                           "[H ;x]",
                                           "[]",
                                           "K=1",
                                           "K = v ;c",
                                           "K=;c",
                                           "K= ;c",
                                           "R=x",
                                           "Rb:y",
                                           "K:=1",
                                           "=v",
                                           "bad",
                                           "bad ;=1",
                                           "  c",
                                           "\tc ;x",
                                           "  [S]",
                                           "  K=2",
                                           "; c",
                                           "# c",
                                           "  ; c",
                                           "",
                                           " ",
                                           "\r",
                                           "\xEF\xBB\xBF",
                                           "\xEF\xBB\xBF[D]",
                                           std::string("K=a\0b", 5),
                                           kLong,
                                           kLong + "z",
                                           std::string(60, 'k') + "=v",
                                           "[" + std::string(60, 's') + "]"};
  // "\n\n" adds an empty line after the piece. "\r\n" after the piece "\r" gives "\r\r\n".
  const std::vector<std::string> ends = {"\n", "\r\n", "\n\n"};
  TempDir dir;
  std::mt19937 random(27);  // the same texts every run
  for (int n = 0; n < 500; ++n) {
    std::string text;
    // The mt19937 sequence is fixed by the standard, but the mapping done by
    // uniform_int_distribution is not. Another standard library may therefore draw different texts
    // from the same seed.
    const auto lines = std::uniform_int_distribution<int>(1, 12)(random);
    for (int i = 0; i < lines; ++i) {
      // Both bounds are inclusive, so every piece can be drawn.
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
      // The last line sometimes without its end.
      if (i + 1 < lines || random() % 4 != 0)
        text += ends[std::uniform_int_distribution<std::size_t>(0, ends.size() - 1)(random)];
    }
    // The index names the text, so a failing case can be found again under the same seed.
    expect_same(dir, text, "random text " + std::to_string(n));
    // Stops at the first mismatch rather than adding up to 500 more reports.
    if (HasFailure()) break;
  }
}

}  // namespace
