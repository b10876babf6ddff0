/*
 * Implements the shared page behaviour: the timer walks the read-back table one row per tick, and
 * Show, Apply and Report turn table rows into device calls, box texts and status texts.
 */
#include "refreshing_page.h"

namespace norbeck_ui {
namespace {

constexpr unsigned kRefreshTimer = 1;
constexpr unsigned kStepIntervalMs = 50;

}  // namespace

void CRefreshingPage::OnTimer(unsigned timer_id) {
  if (timer_id != kRefreshTimer) return;
  // The timer is stopped before the step runs, so a tick that arrives while Show talks to the
  // device cannot start a second step; with three steps the counter goes 0, 1, 2, 3, and the third
  // tick does not restart the timer.
  View().KillTimer(kRefreshTimer);
  // Past the last step (the sequence has ended): nothing runs, the timer stays stopped.
  if (m_nRefreshStep >= m_stepCount) return;
  Show(*m_steps[m_nRefreshStep]);
  ++m_nRefreshStep;
  if (m_nRefreshStep < m_stepCount) View().SetTimer(kRefreshTimer, kStepIntervalMs);
}

void CRefreshingPage::Show(const ReadRow& row) {
  int32_t values[kMaxValues] = {};
  const bool ok = row.query(m_device, values) == NORBECK_SUCCESS;
  for (std::size_t i = 0; i < row.count; ++i) {
    View().SetDlgItemText(row.boxes[i].id, ok ? row.boxes[i].text(values[i]) : "?");
  }
}

void CRefreshingPage::Apply(const SetRow& row) {
  int32_t positions[kMaxValues] = {};
  // A list with nothing selected gives -1, which is passed to the control as it is.
  for (std::size_t i = 0; i < row.count; ++i) positions[i] = View().ComboGetCurSel(row.lists[i]);
  if (Report(row.control(m_device, positions), row.success, row.failure) && row.reread != nullptr)
    Show(*row.reread);
}

void CRefreshingPage::ReportStatus(const std::string& text) {
  if (IMainWindow* main = m_app.GetMainWnd()) main->SetStatusText(text);
}

bool CRefreshingPage::Report(int32_t result, const char* success, const char* failure) {
  const bool ok = result == NORBECK_SUCCESS;
  ReportStatus(ok ? success : failure);
  return ok;
}

void CRefreshingPage::FillList(int id, const std::vector<std::string>& items, int selected) {
  IDialogView& view = View();
  view.ComboResetContent(id);
  for (std::size_t i = 0; i < items.size(); ++i)
    view.ComboInsertString(id, static_cast<int>(i), items[i]);
  view.ComboSetCurSel(id, selected);
}

}  // namespace norbeck_ui
