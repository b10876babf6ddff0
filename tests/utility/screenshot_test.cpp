// Screenshots of the three pages on a real X server (Xvfb), against the
// simulator: each image has the main window's size, and the controls whose
// texts and places are checked below show them where the template puts them.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <map>

#include "Norbeck_UtilityApp.h"
#include "dialog_template.h"
#include "mcu_sim/simulator.h"
#include "page_capture.h"
#include "resource.h"

namespace norbeck_test {
namespace {

using norbeck_ui::FindControl;
using norbeck_ui::FindDialogTemplate;
using norbeck_ui::qt::DialogUnits;

struct Shown {
  QRect rect;
  QString text;
};

std::map<int, Shown> ReadDescription(const QString& path) {
  std::map<int, Shown> controls;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return controls;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QList<QByteArray> fields = raw.split('\t');
    if (fields.size() < 3) continue;
    const QList<QByteArray> r = fields[1].split(',');
    controls[fields[0].toInt()] = {QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt()),
                                   QString::fromUtf8(fields[2])};
  }
  return controls;
}

// Count of pixels in `rect` darker than mid-grey: text drawn there.
int DarkPixels(const QImage& image, const QRect& rect) {
  int dark = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) dark += qGray(image.pixel(x, y)) < 100;
  }
  return dark;
}

TEST(Screenshots, EachPageIsSavedWithItsControlsInPlace) {
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb") << "run under xvfb-run";
  norbeck::sim::Simulator sim;
  sim.update([](norbeck::sim::McuState& s) {
    s.mcu_version = 12;
    s.voltage_10mv = 2400;
    s.startup_shutdown = 3;
    s.power_type = 0;
  });
  setenv("NORBECK_PORT", sim.slave_path().c_str(), 1);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());

  norbeck_ui::qt::QtWindowSystem window_system;
  std::unique_ptr<norbeck_ui::IDevice> device = norbeck_ui::MakeLibraryDevice();
  norbeck_ui::CNorbeck_UtilityApp app(window_system, *device);
  norbeck_ui::qt::CaptureOptions options;
  options.out_dir = dir.path();
  options.expected_events = 2;
  options.on_window_ready = [&] {
    sim.send_event(0x02, 3);
    sim.send_event(0x03, 1);
  };
  norbeck_ui::qt::CaptureResult result;
  norbeck_ui::qt::ArmPageCapture(window_system, options, &result);
  app.InitInstance();
  unsetenv("NORBECK_PORT");
  ASSERT_TRUE(result.ok) << result.error.toStdString();
  EXPECT_EQ(result.events_seen, 2);

  // The window's size from its template.
  const auto& main_tmpl = *FindDialogTemplate(IDD_NORBECK_UTILITY_DIALOG);
  const QFont font = norbeck_ui::qt::DialogFont(main_tmpl);
  const DialogUnits du = DialogUnits::ForFont(font, norbeck_ui::qt::ScreenDpiY());
  const QSize window(du.X(main_tmpl.cx), du.Y(main_tmpl.cy));
  // Page origin in the window: the tab control's place plus the page area's.
  const QPoint page_origin = du.Rect(7, 7, 0, 0).topLeft() + QPoint(1, 41);

  struct Check {
    int page;
    int id;
    const char* text;
  };
  const Check checks[] = {
      {1, 1001, "QX504R12"},
      {1, 1005, "24.0 V"},
      {1, 1004, "ON"},
      {1, 1039, "Update"},
      {1, 1028, "Select SIM Card"},
      {2, 1001, "12.5V  11.5V    25.0V   23.0V"},
      {2, 1003, "9~36V(default)"},
      {2, 1015, "Deiable"},
      {2, 1028, "Set"},
      {3, IDC_LIST_SHUTDOWN, " => Input Voltage too High Off"},
      {3, IDC_LIST_ALARM, " => Voltage too Low"},
  };
  std::map<int, QImage> images;
  std::map<int, std::map<int, Shown>> pages;
  for (int page = 1; page <= 3; ++page) {
    const QString png = QDir(dir.path()).filePath(QStringLiteral("page%1.png").arg(page));
    images[page] = QImage(png);
    ASSERT_FALSE(images[page].isNull()) << png.toStdString();
    EXPECT_EQ(images[page].size(), window) << "page " << page;
    pages[page] =
        ReadDescription(QDir(dir.path()).filePath(QStringLiteral("page%1.txt").arg(page)));
  }
  for (const Check& c : checks) {
    const auto& tmpl = *FindDialogTemplate(IDD_DIALOG_CONFIG1 + c.page - 1);
    const auto* control = FindControl(tmpl, c.id);
    ASSERT_NE(control, nullptr);
    const Shown& shown = pages[c.page][c.id];
    EXPECT_TRUE(shown.text.contains(QString::fromLatin1(c.text)))
        << c.id << ": " << shown.text.toStdString();
    const QRect expected =
        du.Rect(control->x, control->y, control->cx, control->cy).translated(page_origin);
    EXPECT_EQ(shown.rect.topLeft(), expected.topLeft()) << "page " << c.page << " control " << c.id;
    EXPECT_EQ(shown.rect.width(), expected.width()) << "page " << c.page << " control " << c.id;
    // Its text is drawn there, inside the control.
    const QRect inside = shown.rect.adjusted(3, 3, -3, -3);
    EXPECT_GT(DarkPixels(images[c.page], inside), 10) << "page " << c.page << " control " << c.id;
    // And it fits: the text is not clipped.
    const int text_width =
        QFontMetrics(font).horizontalAdvance(shown.text.split(QStringLiteral(" | ")).first());
    EXPECT_LT(text_width, shown.rect.width()) << c.id;
  }
  // The hidden status box is not on any page, and the page area is below the tabs.
  EXPECT_EQ(DarkPixels(images[1], QRect(page_origin, QSize(4, 4))), 0);
}

}  // namespace
}  // namespace norbeck_test
