// The Windows platform layer's own pieces, linked statically: the SMBIOS
// table taken out of WMI's variant, the WMI read itself, the ANSI to UTF-16
// conversion, and detached threads.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "smbios_platform.h"
#include "smbios_table_win32.h"
#include "smbios_walk.h"
#include "sync.h"

namespace norbeck::smbios {
namespace {

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A VARIANT holding a one-dimensional SAFEARRAY of `count` elements of type
// `element`, bytes numbered 0, 1, 2, ...
class ArrayVariant {
 public:
  ArrayVariant(VARTYPE element, ULONG count, UINT dims = 1) {
    ::VariantInit(&v_);
    SAFEARRAYBOUND bounds[2] = {{count, 0}, {2, 0}};
    SAFEARRAY* a = ::SafeArrayCreate(element, dims, bounds);
    if (a != nullptr && element == VT_UI1 && count > 0) {
      void* data = nullptr;
      if (SUCCEEDED(::SafeArrayAccessData(a, &data))) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (ULONG i = 0; i < count * (dims == 2 ? 2 : 1); ++i)
          bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        ::SafeArrayUnaccessData(a);
      }
    }
    v_.vt = static_cast<VARTYPE>(VT_ARRAY | element);
    v_.parray = a;
  }
  ~ArrayVariant() { ::VariantClear(&v_); }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

struct Table {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kTableBufferSize, 0);
  std::size_t length = 12345;
};

TEST(CopyTableFromVariant, ByteArraysUpTo63999BytesAreTheTable) {
  for (ULONG count : {0ul, 1ul, 300ul, static_cast<ULONG>(kMaxTableData)}) {
    ArrayVariant value(VT_UI1, count);
    Table t;
    EXPECT_EQ(copy_table_from_variant(value.get(), t.bytes.data(), kMaxTableData, t.length),
              TableSource::kTable)
        << count;
    EXPECT_EQ(t.length, count);
    for (ULONG i = 0; i < count; ++i)
      ASSERT_EQ(t.bytes[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    // The rest of the buffer stays zero: the walk relies on it.
    for (std::size_t i = count; i < kTableBufferSize; ++i) ASSERT_EQ(t.bytes[i], 0) << i;
  }
}

TEST(CopyTableFromVariant, SixtyFourThousandBytesAreTooLargeAndCopyNothing) {
  ArrayVariant value(VT_UI1, static_cast<ULONG>(kTableBufferSize));
  Table t;
  EXPECT_EQ(copy_table_from_variant(value.get(), t.bytes.data(), kMaxTableData, t.length),
            TableSource::kTooLarge);
  EXPECT_EQ(t.length, 0u);
  for (std::size_t i = 0; i < kTableBufferSize; ++i) ASSERT_EQ(t.bytes[i], 0) << i;
}

TEST(CopyTableFromVariant, AnythingButAOneDimensionalByteArrayIsNoTable) {
  struct Case {
    const char* name;
    VARIANT value;
  };
  VARIANT null_value, empty, number, no_array;
  ::VariantInit(&null_value);
  null_value.vt = VT_NULL;  // what Wine answers for SMBiosData
  ::VariantInit(&empty);
  ::VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 0x01020304;
  ::VariantInit(&no_array);
  no_array.vt = VT_ARRAY | VT_UI1;
  no_array.parray = nullptr;
  const Case cases[] = {
      {"VT_NULL", null_value}, {"VT_EMPTY", empty}, {"VT_I4", number}, {"null array", no_array}};
  for (const Case& c : cases) {
    Table t;
    EXPECT_EQ(copy_table_from_variant(c.value, t.bytes.data(), kMaxTableData, t.length),
              TableSource::kTable)
        << c.name;
    EXPECT_EQ(t.length, 0u) << c.name;
  }
  ArrayVariant longs(VT_I4, 16);
  ArrayVariant two_dims(VT_UI1, 16, 2);
  for (const ArrayVariant* v : {&longs, &two_dims}) {
    Table t;
    EXPECT_EQ(copy_table_from_variant(v->get(), t.bytes.data(), kMaxTableData, t.length),
              TableSource::kTable);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.bytes[0], 0);
  }
}

// The WMI read on this machine: under Wine the enumeration exists but the
// instance has no version properties and a null SMBiosData.
TEST(ReadPlatformTable, WmiReadSucceedsAndStaThreadsFail) {
  Table t;
  TableSource mta = TableSource::kUnavailable, sta = TableSource::kTable;
  std::thread([&] {
    mta = read_platform_smbios_table(t.bytes.data(), kMaxTableData, t.length);
  }).join();
  EXPECT_EQ(mta, TableSource::kTable);
  if (under_wine()) {
    EXPECT_EQ(t.length, 0u);
  } else {
    EXPECT_GT(t.length, 0u);
  }

  std::thread([&] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    Table u;
    sta = read_platform_smbios_table(u.bytes.data(), kMaxTableData, u.length);
    ::CoUninitialize();
  }).join();
  EXPECT_EQ(sta, TableSource::kUnavailable);
}

TEST(ConvertText, AnsiCodePageToUtf16) {
  wchar_t out[16];
  std::fill(out, out + 16, L'x');
  convert_platform_text_to_utf16("V1.0", 5, out, 16);
  EXPECT_STREQ(out, L"V1.0");
  // The capacity is an unsigned 32-bit count: a huge one must not turn into
  // a negative int and fail the conversion.
  std::fill(out, out + 16, L'x');
  convert_platform_text_to_utf16("AB", 3, out, 0xFFFFFFFFu);
  EXPECT_STREQ(out, L"AB");
  if (::GetACP() == 1252) {
    std::fill(out, out + 16, L'x');
    convert_platform_text_to_utf16("\xE9t\xE9 \x80", 6, out, 16);
    EXPECT_STREQ(out, L"\u00E9t\u00E9 \u20AC");
  }
}

}  // namespace
}  // namespace norbeck::smbios

namespace norbeck {
namespace {

// The event notifications start detached threads (up to 16 at once): in a
// storm, many start and end one after another.  Each body must run exactly once, also with
// every core busy (the C++ runtime's own detached threads lost one body now
// and then there, or ran one with no state at all).
TEST(DetachedThreads, EveryBodyRunsExactlyOnceWhenManyStartWithEveryCoreBusy) {
  constexpr int kStarts = 2000;
  struct Slot {
    std::atomic<int> runs{0};
    std::atomic<int>* total;
  };
  // Static: a thread that comes late still finds its slot.
  static std::atomic<int> total{0};
  static Slot slots[kStarts];
  total = 0;
  for (Slot& slot : slots) {
    slot.runs = 0;
    slot.total = &total;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    hogs.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  int started = 0;
  for (int i = 0; i < kStarts; ++i) {
    started += start_detached_thread(
        [](void* context) {
          auto* slot = static_cast<Slot*>(context);
          slot->runs.fetch_add(1);
          slot->total->fetch_add(1);
        },
        &slots[i]);
  }
  // Ends a test that would otherwise hang; thread starts under Wine with
  // every core busy are slow.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (total < started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (std::thread& t : hogs) t.join();

  EXPECT_EQ(started, kStarts);
  ASSERT_EQ(total, started) << "bodies run";
  for (int i = 0; i < kStarts; ++i) ASSERT_EQ(slots[i].runs, 1) << "thread " << i;
}

}  // namespace
}  // namespace norbeck
