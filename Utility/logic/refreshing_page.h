// What the system and power tabs share: the one-time refresh that reads one
// group of values per tick of timer 1; the display routines and the Set
// buttons as table rows (a query, then each value's text in its box or "?"
// in every box; a control with the positions of its lists, its status text
// and its read-back); and the filling of the lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app_context.h"
#include "code_text.h"
#include "device.h"
#include "dialog.h"

namespace norbeck_ui {

// Number of the next refresh step; comparisons on it are unsigned.
using RefreshStep = uint32_t;

// The most values one query or control passes.
constexpr std::size_t kMaxValues = 4;

// One box of a read-back: its control and the text it shows for a value.
struct ReadBox {
  int id;
  std::string (*text)(int32_t value);
};

// A read-back: one query and, for each of its out-values in order, a box.
struct ReadRow {
  int32_t (*query)(IDevice& device, int32_t* values);
  std::size_t count;
  ReadBox boxes[kMaxValues];
};

// A Set button: the lists whose positions go, in order, to one control, the
// status texts, and the read-back after a success.
struct SetRow {
  int32_t (*control)(IDevice& device, const int32_t* positions);
  std::size_t count;
  int lists[kMaxValues];
  const char* success;
  const char* failure;
  const ReadRow* reread;  // nullptr: nothing is read back
};

namespace detail {
template <typename... P>
constexpr std::size_t ParamCount(int32_t (IDevice::*)(P...)) {
  return sizeof...(P);
}
template <auto Query, std::size_t... I>
int32_t CallQuery(IDevice& device, int32_t* values, std::index_sequence<I...>) {
  return (device.*Query)(&values[I]...);
}
template <auto Query>
int32_t CallQuery(IDevice& device, int32_t* values) {
  return CallQuery<Query>(device, values, std::make_index_sequence<ParamCount(Query)>());
}
template <auto Control, std::size_t... I>
int32_t CallControl(IDevice& device, const int32_t* positions, std::index_sequence<I...>) {
  return (device.*Control)(positions[I]...);
}
template <auto Control>
int32_t CallControl(IDevice& device, const int32_t* positions) {
  return CallControl<Control>(device, positions, std::make_index_sequence<ParamCount(Control)>());
}
}  // namespace detail

// The row of a read-back through the IDevice query Query, one box per
// out-value (checked when the page is compiled).
template <auto Query, typename... Box>
constexpr ReadRow Read(Box... boxes) {
  static_assert(sizeof...(Box) == detail::ParamCount(Query),
                "one box for each out-value of the query");
  return {&detail::CallQuery<Query>, sizeof...(Box), {boxes...}};
}

// The row of a Set button calling the IDevice control Control with the
// positions of the lists, one list per argument (checked likewise).
template <auto Control, typename... List>
constexpr SetRow Set(const char* success, const char* failure, const ReadRow* reread,
                     List... lists) {
  static_assert(sizeof...(List) == detail::ParamCount(Control),
                "one list for each argument of the control");
  return {&detail::CallControl<Control>, sizeof...(List), {lists...}, success, failure, reread};
}

// The text of a code in one of the page's code tables, "Undefined" outside it.
template <const auto& Table>
std::string CodeOf(int32_t code) {
  return CodeText(Table, code);
}

class CRefreshingPage : public CDialog {
 public:
  // Timer 1: stops it, runs the step m_nRefreshStep if there is one and
  // counts it, and starts the timer again at 50 ms while steps are left.
  void OnTimer(unsigned timer_id) override;

  // Set by the main window when it starts the one-time refresh.
  int32_t m_bRefreshStarted = 0;
  RefreshStep m_nRefreshStep = 0;

 protected:
  // steps: the read-backs of the refresh, in order; the array must outlive the page.
  template <std::size_t N>
  CRefreshingPage(int template_id, IApplication& app, IDevice& device,
                  const ReadRow* const (&steps)[N])
      : CDialog(template_id), m_app(app), m_device(device), m_steps(steps), m_stepCount(N) {}

  // Runs a read-back: the query, then the texts, or "?" in each box when
  // the query does not return 1.
  void Show(const ReadRow& row);
  // Runs a Set button: reads its lists, calls its control, reports, and
  // after a success runs its read-back.
  void Apply(const SetRow& row);
  // Replaces the status box's text; dropped when there is no main window.
  void ReportStatus(const std::string& text);
  // Writes the success or the failure text; true on success.
  bool Report(int32_t result, const char* success, const char* failure);
  // Empties list `id`, inserts the items at positions 0, 1, ... and selects `selected`.
  void FillList(int id, const std::vector<std::string>& items, int selected);

  IApplication& m_app;
  IDevice& m_device;

 private:
  const ReadRow* const* m_steps;
  std::size_t m_stepCount;
};

}  // namespace norbeck_ui
