// Checks what Norbeck_Utility.exe saved in its capture mode under Wine
// (utility-under-wine.sh runs it, then this program on NORBECK_CAPTURE_DIR):
// the pictures are the whole main window and show each page; the control
// texts are those the pages must show for the simulator's state set by the
// script; with no device, the message box and the failure marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Dir() {
  const char* dir = std::getenv("NORBECK_CAPTURE_DIR");
  return dir != nullptr ? dir : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// A 24-bit BMP as the program writes it (bottom-up rows, padded to 4 bytes).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;  // top-down, 3 bytes per pixel

  // The first of the pixel's three bytes; x and y are inside the picture.
  std::size_t Offset(int x, int y) const {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)) *
           3;
  }
  std::uint32_t At(int x, int y) const {
    const std::size_t i = Offset(x, y);
    return static_cast<std::uint32_t>(bgr[i]) | (static_cast<std::uint32_t>(bgr[i + 1]) << 8) |
           (static_cast<std::uint32_t>(bgr[i + 2]) << 16);
  }
  int Grey(int x, int y) const {
    const std::size_t i = Offset(x, y);
    return (bgr[i] * 11 + bgr[i + 1] * 59 + bgr[i + 2] * 30) / 100;
  }
};

std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = static_cast<std::size_t>(bytes); i-- > 0;)
    v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

bool LoadBmp(const std::string& path, Picture* picture, std::string* error) {
  const std::string b = ReadFile(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return *error = path + ": not a BMP file", false;
  const std::uint32_t offset = Le(b, 10, 4);
  const auto width = static_cast<std::int32_t>(Le(b, 18, 4));
  const auto height = static_cast<std::int32_t>(Le(b, 22, 4));
  if (Le(b, 28, 2) != 24 || Le(b, 30, 4) != 0)
    return *error = path + ": not 24-bit uncompressed", false;
  if (width <= 0 || height <= 0) return *error = path + ": not a bottom-up picture", false;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t stride = (w * 3 + 3) & ~std::size_t{3};
  if (b.size() < offset + stride * h) return *error = path + ": truncated", false;
  picture->width = width;
  picture->height = height;
  picture->bgr.resize(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t row = offset + stride * (h - 1 - y);
    std::copy_n(b.data() + row, w * 3, picture->bgr.data() + y * w * 3);
  }
  return true;
}

struct Item {
  Box box;
  bool visible = false;
  std::string text;
};

// pageN.txt: "name<TAB>x,y,w,h<TAB>visible<TAB>text" per line.
std::map<std::string, Item> LoadTexts(const std::string& path) {
  std::map<std::string, Item> items;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() != 3) continue;
    Item item;
    std::sscanf(f[1].c_str(), "%d,%d,%d,%d", &item.box.x, &item.box.y, &item.box.w, &item.box.h);
    item.visible = f[2] == "1";
    item.text = line.substr(start);
    items[f[0]] = item;
  }
  return items;
}

// Pixels in `box` darker than mid-grey: text or lines drawn there.
int DarkPixels(const Picture& p, const Box& box) {
  int dark = 0;
  for (int y = box.y; y < box.y + box.h && y < p.height; ++y) {
    for (int x = box.x; x < box.x + box.w && x < p.width; ++x) dark += p.Grey(x, y) < 100;
  }
  return dark;
}

int Colours(const Picture& p, const Box& box) {
  std::set<std::uint32_t> seen;
  for (int y = box.y; y < box.y + box.h && y < p.height; ++y) {
    for (int x = box.x; x < box.x + box.w && x < p.width; ++x) seen.insert(p.At(x, y));
  }
  return static_cast<int>(seen.size());
}

// Share of the pixels in `box` that differ between two pictures of one size.
double Differing(const Picture& a, const Picture& b, const Box& box) {
  int differ = 0, all = 0;
  for (int y = box.y; y < box.y + box.h; ++y) {
    for (int x = box.x; x < box.x + box.w; ++x, ++all) differ += a.At(x, y) != b.At(x, y);
  }
  return all == 0 ? 0.0 : static_cast<double>(differ) / all;
}

struct Page {
  Picture picture;
  std::map<std::string, Item> items;
};

// Loads pageN.bmp and pageN.txt; fails the test when either is wrong.
void LoadPage(int number, Page* page) {
  const std::string base = Dir() + "/page" + std::to_string(number);
  std::string error;
  ASSERT_TRUE(LoadBmp(base + ".bmp", &page->picture, &error)) << error;
  page->items = LoadTexts(base + ".txt");
  ASSERT_EQ(page->items.count("window"), 1u) << base << ".txt has no window line";
  ASSERT_EQ(page->items.count("page"), 1u) << base << ".txt has no page line";
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Dir().empty()) << "set NORBECK_CAPTURE_DIR";
    EXPECT_EQ(ReadFile(Dir() + "/capture.log"), "ok\n");
    for (int n = 1; n <= 3; ++n) {
      LoadPage(n, &pages_[n - 1]);
      if (HasFatalFailure()) return;
    }
  }
  Page pages_[3];
};

using ConnectedCapture = Capture;
using NoDeviceCapture = Capture;

// The main window's own controls around the pages (pageN.txt "main.<id>")
// are the same on every page: the tab control shown, the status box hidden
// and "Save" shown below the tab control, in one place, and the screen
// shows it there: its text drawn, and the same picture as on page 1.
void ExpectMainWindowControls(const Page (&pages)[3]) {
  const Item* first_save = nullptr;
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("page " + std::to_string(n + 1));
    const Page& page = pages[n];
    for (const char* id : {"main.1000", "main.1001", "main.1002"}) {
      ASSERT_EQ(page.items.count(id), 1u) << id << " missing from page" << n + 1 << ".txt";
    }
    const Item& tab = page.items.at("main.1000");
    const Item& status = page.items.at("main.1001");
    const Item& save = page.items.at("main.1002");
    const Item& window = page.items.at("window");
    EXPECT_TRUE(tab.visible);
    EXPECT_FALSE(status.visible);
    EXPECT_TRUE(save.visible) << "\"Save\" hidden";
    EXPECT_EQ(save.text, "Save");
    EXPECT_GE(save.box.y, tab.box.y + tab.box.h) << "\"Save\" not below the tab control";
    EXPECT_GT(save.box.w, 0);
    EXPECT_GT(save.box.h, 0);
    ASSERT_LE(save.box.x + save.box.w, window.box.w);
    ASSERT_LE(save.box.y + save.box.h, window.box.h);
    EXPECT_GT(DarkPixels(page.picture, save.box), 20) << "no \"Save\" drawn";
    if (first_save == nullptr) {
      first_save = &save;
      continue;
    }
    EXPECT_EQ(save.box.x, first_save->box.x);
    EXPECT_EQ(save.box.y, first_save->box.y);
    EXPECT_LT(Differing(pages[0].picture, page.picture, save.box), 0.01)
        << "\"Save\" drawn differently than on page 1";
  }
}

// The picture is the main window, the selected tab is the page's, the page
// lies inside the window, is shown, and the screen shows it: several colours
// and drawn text in the page's area.  Main window: 480 x 295 dialog units,
// at least 1.5 pixels per unit each way for any usual dialog font (the base
// units of "MS Shell Dlg" 8 are 6 x 13 pixels on Windows, 6 x 12 under Wine).
TEST_F(ConnectedCapture, EachPictureIsTheWholeWindowShowingItsPage) {
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("page " + std::to_string(n + 1));
    const Page& page = pages_[n];
    const Item& window = page.items.at("window");
    EXPECT_EQ(page.picture.width, window.box.w);
    EXPECT_EQ(page.picture.height, window.box.h);
    EXPECT_GE(window.box.w, 480 * 3 / 2);
    EXPECT_GE(window.box.h, 295 * 3 / 2);
    EXPECT_EQ(window.text, std::to_string(n)) << "selected tab";
    const Item& area = page.items.at("page");
    EXPECT_TRUE(area.visible);
    EXPECT_GT(area.box.x, 0);
    EXPECT_GT(area.box.y, 0);
    EXPECT_LE(area.box.x + area.box.w, window.box.w);
    EXPECT_LE(area.box.y + area.box.h, window.box.h);
    EXPECT_GE(Colours(page.picture, area.box), 3);
    EXPECT_GT(DarkPixels(page.picture, area.box), 500);
    // The status box is hidden, with the library's version in it.
    EXPECT_FALSE(page.items.at("status").visible);
    EXPECT_EQ(page.items.at("status").text, "DLL ver : 1.0");
  }
}

// Switching tabs changes what the screen shows in the page area; the window
// around it stays put.
TEST_F(ConnectedCapture, EachPageLooksDifferentInTheSameWindow) {
  const Box area = pages_[0].items.at("page").box;
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      SCOPED_TRACE("pages " + std::to_string(a + 1) + " and " + std::to_string(b + 1));
      ASSERT_EQ(pages_[a].picture.width, pages_[b].picture.width);
      ASSERT_EQ(pages_[a].picture.height, pages_[b].picture.height);
      EXPECT_EQ(pages_[b].items.at("page").box.x, area.x);
      EXPECT_EQ(pages_[b].items.at("page").box.y, area.y);
      EXPECT_GT(Differing(pages_[a].picture, pages_[b].picture, area), 0.05);
    }
  }
}

TEST_F(ConnectedCapture, MainWindowControlsOnEveryPage) { ExpectMainWindowControls(pages_); }

struct Expected {
  int page;
  const char* id;
  const char* text;
};

// The simulator's state (utility-under-wine.sh): version 12, ignition 1,
// 24000 mV, OS control 1, WWAN 0, Wi-Fi 1, LAN 0, MDO 5, MDI 2, SIM card 1,
// startup/shutdown set 3, power type 3, delay option 0, alarm 7:30:15, RTC 1.
const Expected kConnected[] = {
    {1, "1001", "QX504R12"},
    {1, "1004", "ON"},
    {1, "1005", "24.0 V"},
    {1, "1003", "Auto reboot"},
    {1, "1010", "Disable"},
    {1, "1012", "Disable"},
    {1, "1015", "Enable"},
    {1, "1022", "Disable"},
    {1, "1024", "GPO1 : High"},
    {1, "1026", "GPO2 : Low"},
    {1, "1029", "GPO3 : High"},
    {1, "1030", "GPI1 : Low"},
    {1, "1031", "GPI2 : High"},
    {1, "1032", "GPI3 : Low"},
    {1, "1033", "2"},
    // The lists keep their initial selections: a refresh never touches them.
    {1, "1006", "Enable"},
    {1, "1011", "GPO1 : High"},
    {1, "1018", "SIM Card 1"},
    {1, "1019", "No Power"},
    {1, "1020", "Auto Reboot"},
    {2, "1001", "12.5V  11.5V    25.0V   23.0V"},
    {2, "1003", "12V"},
    {2, "1004", "Disable"},
    {2, "1005", "20 sec"},
    {2, "1010", "Disable"},
    {2, "1012", "10 sec"},
    {2, "1015", "Enable"},
    {2, "1022", "7"},
    {2, "1024", "30"},
    {2, "1026", "15"},
    {2, "1009", "20 Sec"},
};

// The texts of the pages' controls, and on the screen something drawn in
// each of those boxes.
TEST_F(ConnectedCapture, PagesShowTheSimulatedMcu) {
  for (const Expected& e : kConnected) {
    SCOPED_TRACE(std::string("page ") + std::to_string(e.page) + " control " + e.id);
    const Page& page = pages_[e.page - 1];
    ASSERT_EQ(page.items.count(e.id), 1u);
    const Item& item = page.items.at(e.id);
    EXPECT_EQ(item.text, e.text);
    EXPECT_TRUE(item.visible);
    EXPECT_GT(DarkPixels(page.picture, item.box), 10) << "no text drawn in the box";
  }
}

// The two events sent after the system page was filled are in their lists,
// one line each, stamped with the local time.
TEST_F(ConnectedCapture, EventLogShowsTheEvents) {
  const Page& page = pages_[2];
  const std::regex stamp_shutdown(
      R"(\d{1,2}:\d{1,2}:\d{1,2}:\d{1,3} => Input Voltage too High Off)");
  const std::regex stamp_alarm(R"(\d{1,2}:\d{1,2}:\d{1,2}:\d{1,3} => Voltage too Low)");
  EXPECT_TRUE(std::regex_match(page.items.at("1037").text, stamp_shutdown))
      << page.items.at("1037").text;
  EXPECT_TRUE(std::regex_match(page.items.at("1038").text, stamp_alarm))
      << page.items.at("1038").text;
  for (const char* id : {"1037", "1038"})
    EXPECT_GT(DarkPixels(page.picture, page.items.at(id).box), 50) << id;
}

// The system menu ends with a separator and the About item (command 0x0010);
// that command opened the About box, which the screen showed over the main
// window with its caption and "OK".
TEST_F(ConnectedCapture, SystemMenuOpensTheAboutBox) {
  const std::string menu = ReadFile(Dir() + "/sysmenu.txt");
  const std::string tail = "separator\n0x0010\t&About Norbeck_Utility...\n";
  ASSERT_GE(menu.size(), tail.size());
  EXPECT_EQ(menu.substr(menu.size() - tail.size()), tail) << menu;

  const auto about = LoadTexts(Dir() + "/about.txt");
  ASSERT_EQ(about.count("window"), 1u);
  ASSERT_EQ(about.count("1"), 1u);
  EXPECT_EQ(about.at("window").text, "About Norbeck_Utility");
  EXPECT_EQ(about.at("1").text, "OK");
  Picture box;
  std::string error;
  ASSERT_TRUE(LoadBmp(Dir() + "/about.bmp", &box, &error)) << error;
  const Box& place = about.at("window").box;
  EXPECT_EQ(box.width, place.w);
  EXPECT_EQ(box.height, place.h);
  EXPECT_GT(DarkPixels(box, about.at("1").box), 10) << "no \"OK\" drawn";
  // Centred on the main window, and what the screen showed there is not
  // the main window's picture.
  const Item& main = pages_[0].items.at("window");
  const int dx = place.x - main.box.x;
  const int dy = place.y - main.box.y;
  EXPECT_NEAR(dx + place.w / 2, main.box.w / 2, 2);
  EXPECT_NEAR(dy + place.h / 2, main.box.h / 2, 2);
  int differ = 0;
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      const int mx = dx + x, my = dy + y;
      if (mx < 0 || my < 0 || mx >= pages_[0].picture.width || my >= pages_[0].picture.height)
        continue;
      differ += box.At(x, y) != pages_[0].picture.At(mx, my);
    }
  }
  EXPECT_GT(differ, box.width * box.height / 4);
}

TEST_F(NoDeviceCapture, MainWindowControlsOnEveryPage) { ExpectMainWindowControls(pages_); }

// COM5 missing: the one message box, with the program's name as caption,
// then every query fails and the boxes show "?".
TEST_F(NoDeviceCapture, MessageBoxThenFailureMarks) {
  EXPECT_EQ(ReadFile(Dir() + "/messagebox.txt"), "Norbeck_Utility\tConnect to device failed!!!\n");
  Picture box;
  std::string error;
  ASSERT_TRUE(LoadBmp(Dir() + "/messagebox.bmp", &box, &error)) << error;
  EXPECT_GE(Colours(box, {0, 0, box.width, box.height}), 4);
  EXPECT_GT(DarkPixels(box, {0, 0, box.width, box.height}), 100);

  const char* system_boxes[] = {"1001", "1004", "1005", "1003", "1010", "1012", "1015", "1022",
                                "1024", "1026", "1029", "1030", "1031", "1032", "1033"};
  for (const char* id : system_boxes)
    EXPECT_EQ(pages_[0].items.at(id).text, "?") << "page 1 control " << id;
  const char* power_boxes[] = {"1001", "1003", "1004", "1005", "1010",
                               "1012", "1015", "1022", "1024", "1026"};
  for (const char* id : power_boxes)
    EXPECT_EQ(pages_[1].items.at(id).text, "?") << "page 2 control " << id;
  EXPECT_EQ(pages_[2].items.at("1037").text, "");
  EXPECT_EQ(pages_[2].items.at("1038").text, "");
  // The window still shows all three pages.
  EXPECT_GT(Differing(pages_[0].picture, pages_[1].picture, pages_[0].items.at("page").box), 0.05);
}

}  // namespace
