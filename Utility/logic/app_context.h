// What a page needs from the application: its main window's status box.
#pragma once

#include <string>

namespace norbeck_ui {

class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  // Replaces the whole text of the status box.
  virtual void SetStatusText(const std::string& text) = 0;
};

class IApplication {
 public:
  virtual ~IApplication() = default;
  // The application's main window, or nullptr when there is none.
  virtual IMainWindow* GetMainWnd() = 0;
};

}  // namespace norbeck_ui
