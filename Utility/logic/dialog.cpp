/*
 * Supplies the string table, and the view a dialog uses when it has no window. View returns the
 * attached view or a shared NullView. Writes to NullView do nothing, and its reads return empty
 * text, zero counts, -1 selections and empty rectangles.
 */
#include "dialog.h"

#include "resource.h"

namespace norbeck_ui {
namespace {

// Stands in for a window that does not exist (yet or any more).
class NullView final : public IDialogView {
 public:
  void SetDlgItemText(int, const std::string&) override {}
  std::string GetDlgItemText(int) const override { return {}; }
  void ComboResetContent(int) override {}
  void ComboInsertString(int, int, const std::string&) override {}
  void ComboSetCurSel(int, int) override {}
  int ComboGetCurSel(int) const override { return -1; }
  int ListBoxGetCount(int) const override { return 0; }
  void ListBoxInsertString(int, int, const std::string&) override {}
  void ListBoxDeleteString(int, int) override {}
  void TabInsertItem(int, int, const std::string&) override {}
  void TabSetCurSel(int, int) override {}
  int TabGetCurSel(int) const override { return -1; }
  Rect TabGetItemRect(int, int) const override { return {}; }
  void TabSetItemSize(int, int, int) override {}
  Rect GetClientRect(int) const override { return {}; }
  void ShowControl(int, bool) override {}
  void ShowWindow(bool) override {}
  bool IsWindowVisible() const override { return false; }
  void MoveWindow(const Rect&) override {}
  void UpdateWindow() override {}
  void SetTimer(unsigned, unsigned) override {}
  void KillTimer(unsigned) override {}
  bool AppendSystemMenuItem(unsigned, const std::string&) override { return false; }
  void SetIcon(int) override {}
  // Returns false; the main window ignores the result of this call.
  bool CreateChildDialog(CDialog&, int) override { return false; }
};

}  // namespace

// Only the About item's text is defined. Every other id gives an empty string, which the main
// window treats as no menu item.
std::string LoadResourceString(int id) {
  switch (id) {
    case IDS_ABOUTBOX: return "&About Norbeck_Utility...";
    default: return {};
  }
}

IDialogView& CDialog::View() const {
  // One NullView serves every dialog; it keeps no state, so sharing it changes nothing.
  static NullView null_view;
  return m_pView != nullptr ? *m_pView : null_view;
}

}  // namespace norbeck_ui
