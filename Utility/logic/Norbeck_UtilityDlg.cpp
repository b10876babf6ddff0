/*
 * Runs the main window: three pages hosted in one tab control, a status box and a Save button,
 * with a device connection opened at startup and closed when the window is destroyed. OnInitDialog
 * creates and places the pages, shows the first one and starts its refresh. A tab change hides
 * every page, shows the selected one and starts that page's one-time refresh. Save writes the
 * device settings to flash and reports the result in the status box.
 */
#include "Norbeck_UtilityDlg.h"

#include <cstdio>

namespace norbeck_ui {

CNorbeck_UtilityDlg::CNorbeck_UtilityDlg(IApplication& app, IDevice& device,
                                         IWindowSystem& window_system)
    : CDialog(IDD_NORBECK_UTILITY_DIALOG),
      m_device(device),
      m_windowSystem(window_system),
      m_tab1(app, device),
      m_tab2(app, device, window_system),
      m_tab3(device, window_system) {}

bool CNorbeck_UtilityDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  IDialogView& view = View();

  // The About item at the end of the system menu.
  const std::string about = LoadResourceString(IDS_ABOUTBOX);
  // An empty string adds no About item, and then OnSysCommand never sees that command.
  if (!about.empty()) view.AppendSystemMenuItem(IDM_ABOUTBOX, about);

  view.SetIcon(m_nIcon);

  view.TabInsertItem(IDC_TAB_MAIN, 0, "Config 1");
  view.TabInsertItem(IDC_TAB_MAIN, 1, "Config 2");
  view.TabInsertItem(IDC_TAB_MAIN, 2, "Config 3");
  view.TabSetCurSel(IDC_TAB_MAIN, 0);

  const Rect item = view.TabGetItemRect(IDC_TAB_MAIN, 0);
  // Each tab keeps its measured width but is made 20 units taller.
  view.TabSetItemSize(IDC_TAB_MAIN, item.Width(), item.Height() + 20);

  Rect area = view.GetClientRect(IDC_TAB_MAIN);
  // The page area starts 41 units below the top of the tab control's client area, clearing the
  // taller tab row, and is inset by one unit on the other three sides.
  area.top += 41;
  area.left += 1;
  area.right -= 1;
  area.bottom -= 1;

  view.CreateChildDialog(m_tab1, IDC_TAB_MAIN);
  view.CreateChildDialog(m_tab2, IDC_TAB_MAIN);
  view.CreateChildDialog(m_tab3, IDC_TAB_MAIN);
  m_tab1.MoveWindow(area);
  m_tab2.MoveWindow(area);
  m_tab3.MoveWindow(area);

  m_tab1.ShowWindow(true);
  m_tab2.ShowWindow(false);
  m_tab3.ShowWindow(false);
  // The status box is hidden here, yet SetStatusText still writes its text into it.
  view.ShowControl(IDC_EDIT_STATUS, false);

  int32_t major = 0;
  int32_t minor = 0;
  m_device.Get_DLL_Version(&major, &minor);
  char text[64];
  std::snprintf(text, sizeof text, "DLL ver : %d.%d", static_cast<int>(major),
                static_cast<int>(minor));
  SetStatusText(text);

  // A failed connection only shows a message box; startup goes on.
  if (m_device.Connect() != NORBECK_SUCCESS) {
    m_windowSystem.MessageBox("Connect to device failed!!!", m_windowSystem.AppName());
  }

  // Only the first page is refreshed now; the other pages start their refresh when first selected.
  StartPageRefresh(m_tab1);
  return true;
}

void CNorbeck_UtilityDlg::OnCommand(int control_id) {
  if (control_id == IDC_BUTTON_SAVE) OnSaveClicked();
}

void CNorbeck_UtilityDlg::OnSelChange(int control_id) {
  if (control_id == IDC_TAB_MAIN) OnTabSelectionChanged();
}

bool CNorbeck_UtilityDlg::OnSysCommand(unsigned command) {
  // The low four bits of a system command are masked off before the comparison.
  if ((command & 0xFFF0u) == IDM_ABOUTBOX) {
    CAboutDlg dlg_about;
    m_windowSystem.DoModal(dlg_about);
    return true;
  }
  return false;
}

void CNorbeck_UtilityDlg::OnDestroy() {
  CDialog::OnDestroy();
  m_device.Disconnect();
}

void CNorbeck_UtilityDlg::OnTabSelectionChanged() {
  m_tab1.ShowWindow(false);
  m_tab2.ShowWindow(false);
  m_tab3.ShowWindow(false);
  switch (View().TabGetCurSel(IDC_TAB_MAIN)) {
    case 0:
      m_tab1.ShowWindow(true);
      StartPageRefresh(m_tab1);
      break;
    case 1:
      m_tab2.ShowWindow(true);
      StartPageRefresh(m_tab2);
      break;
    // The event log page has no refresh to start, because its lines arrive through callbacks.
    case 2: m_tab3.ShowWindow(true); break;
    // Any other index, such as the -1 that NullView returns, falls back to the first page.
    default:
      View().TabSetCurSel(IDC_TAB_MAIN, 0);
      m_tab1.ShowWindow(true);
      StartPageRefresh(m_tab1);
      break;
  }
}

void CNorbeck_UtilityDlg::OnSaveClicked() {
  if (m_device.SetFlashUpdate() == NORBECK_SUCCESS) {
    SetStatusText("Update Flash Success.");
  } else {
    SetStatusText("Update Flash Failed!!!");
  }
}

void CNorbeck_UtilityDlg::SetStatusText(const std::string& text) {
  View().SetDlgItemText(IDC_EDIT_STATUS, text);
}

}  // namespace norbeck_ui
