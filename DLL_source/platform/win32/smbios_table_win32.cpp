// The SMBIOS table on Windows: WMI publishes the firmware's raw structure
// table as the class MSSMBios_RawSMBiosTables in ROOT\WMI.
//
// Every call enters the calling thread into the multithreaded apartment and
// leaves it again, and releases every object it obtained, on every path.
#include "smbios_table_win32.h"

#include <objbase.h>
#include <wbemidl.h>

#include <climits>
#include <cstring>

#include "smbios_platform.h"

namespace norbeck {
namespace smbios {
namespace {

// Declared first in a scope so that it is destroyed last: CoUninitialize
// after every object of the apartment has been released.
class ComApartment {
 public:
  ComApartment() = default;
  ~ComApartment() { ::CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return p_; }
  T** out() { return &p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : s_(::SysAllocString(text)) {}
  ~Bstr() { ::SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }

 private:
  BSTR s_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // Cleared and prepared for the next Get.
  VARIANT* fresh() {
    ::VariantClear(&v_);
    ::VariantInit(&v_);
    return &v_;
  }
  const VARIANT& value() const { return v_; }

 private:
  VARIANT v_;
};

HRESULT get_property(IWbemClassObject* object, const wchar_t* name, Variant& value) {
  CIMTYPE type = 0;  // fetched, not looked at
  return object->Get(name, 0, value.fresh(), &type, nullptr);
}

}  // namespace

TableSource copy_table_from_variant(const VARIANT& value, std::uint8_t* table, std::size_t capacity,
                                    std::size_t& length) {
  length = 0;
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return TableSource::kTable;
  SAFEARRAY* array = value.parray;
  if (::SafeArrayGetDim(array) != 1 || ::SafeArrayGetElemsize(array) != 1)
    return TableSource::kTable;
  const std::size_t count = array->rgsabound[0].cElements;
  if (count > capacity) return TableSource::kTooLarge;
  if (count == 0) return TableSource::kTable;
  void* data = nullptr;
  if (FAILED(::SafeArrayAccessData(array, &data)) || data == nullptr) return TableSource::kTable;
  std::memcpy(table, data, count);
  ::SafeArrayUnaccessData(array);
  length = count;
  return TableSource::kTable;
}

TableSource read_platform_smbios_table(std::uint8_t* table, std::size_t capacity,
                                       std::size_t& length) {
  length = 0;
  // Also S_FALSE (the thread was in the apartment already) is matched by one
  // CoUninitialize; a thread of a single-threaded apartment fails here.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return TableSource::kUnavailable;
  ComApartment apartment;

  ComRef<IWbemLocator> locator;
  if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out())))) {
    return TableSource::kUnavailable;
  }

  const Bstr name_space(L"ROOT\\WMI");
  if (name_space.get() == nullptr) return TableSource::kUnavailable;
  ComRef<IWbemServices> services;
  if (FAILED(locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, services.out()))) {
    return TableSource::kUnavailable;
  }
  if (FAILED(::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                 RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 EOAC_NONE))) {
    return TableSource::kUnavailable;
  }

  const Bstr class_name(L"MSSMBios_RawSMBiosTables");
  if (class_name.get() == nullptr) return TableSource::kUnavailable;
  ComRef<IEnumWbemClassObject> instances;
  if (FAILED(services->CreateInstanceEnum(class_name.get(), 0, nullptr, instances.out()))) {
    return TableSource::kUnavailable;
  }

  // From here on every outcome but an oversized table is a successful read;
  // without table data the buffer stays all zero.
  ComRef<IWbemClassObject> instance;
  ULONG returned = 0;
  const HRESULT next =
      instances->Next(static_cast<long>(WBEM_INFINITE), 1, instance.out(), &returned);
  if (FAILED(next) || returned == 0 || instance.get() == nullptr) return TableSource::kTable;

  Variant value;
  if (FAILED(get_property(instance.get(), L"SmbiosMajorVersion", value)))
    return TableSource::kTable;
  if (FAILED(get_property(instance.get(), L"SmbiosMinorVersion", value)))
    return TableSource::kTable;
  if (FAILED(get_property(instance.get(), L"SMBiosData", value))) return TableSource::kTable;
  return copy_table_from_variant(value.value(), table, capacity, length);
}

void convert_platform_text_to_utf16(const char* text, std::size_t count, NorbeckWChar* out,
                                    std::uint32_t capacity) {
  // The text is at most 1000 bytes; the result is not looked at.
  const int units =
      capacity > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
  const int bytes = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  (void)::MultiByteToWideChar(CP_ACP, 0, text, bytes, out, units);
}

}  // namespace smbios
}  // namespace norbeck
