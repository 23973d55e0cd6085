/*
 * Creates a Windows shortcut by driving the WScript.Shell automation object through late-bound
 * IDispatch calls. The path runs from converting the arguments and entering a COM apartment to
 * creating the shell object, which supplies a shortcut object. Its properties are set one by one,
 * and Save comes last because it writes what has been set until then. A failing step returns at
 * once with its own message, and the guard types release what was acquired.
 */
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <oleauto.h>

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "platform/shortcut.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

Error HrError(HRESULT hr) { return Error(win::ErrorText(static_cast<DWORD>(hr))); }

// Releases a COM interface on every way out.
template <typename T>
struct Releaser {
  T* p = nullptr;
  ~Releaser() {
    if (p != nullptr) {
      p->Release();
    }
  }
};

// VariantClear drops what the variant holds when the scope ends: a string is freed, an interface
// released. The variant must therefore own its content.
struct VariantGuard {
  VARIANT v;
  VariantGuard() { VariantInit(&v); }
  ~VariantGuard() { VariantClear(&v); }
};

struct BstrGuard {
  BSTR s;
  explicit BstrGuard(const std::wstring& w) : s(SysAllocStringLen(w.data(), w.size())) {}
  ~BstrGuard() { SysFreeString(s); }
};

// Looks the member's id up by name at run time, so no type library is needed here.
HRESULT DispId(IDispatch* obj, const wchar_t* name, DISPID* id) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  return obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// obj.name(arg) into result.
HRESULT CallMethod(IDispatch* obj, const wchar_t* name, const std::wstring* arg, VARIANT* result) {
  DISPID id = 0;
  if (HRESULT hr = DispId(obj, name, &id); FAILED(hr)) {
    return hr;
  }
  // Declared before text, so it is destroyed after it. Without the reset to VT_EMPTY below,
  // VariantClear would free the string a second time.
  VariantGuard param;
  DISPPARAMS params{};
  std::unique_ptr<BstrGuard> text;
  if (arg != nullptr) {
    text = std::make_unique<BstrGuard>(*arg);
    param.v.vt = VT_BSTR;
    param.v.bstrVal = text->s;
    params.rgvarg = &param.v;
    params.cArgs = 1;
  }
  const HRESULT hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                 result, nullptr, nullptr);
  param.v.vt = VT_EMPTY;  // the BSTR belongs to text
  return hr;
}

HRESULT PutText(IDispatch* obj, const wchar_t* name, const std::wstring& value) {
  DISPID id = 0;
  if (HRESULT hr = DispId(obj, name, &id); FAILED(hr)) {
    return hr;
  }
  BstrGuard text(value);
  // A bare VARIANT, not a guard: text alone frees the string.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = text.s;
  // Automation expects the new value of a property as a named argument with the id
  // DISPID_PROPERTYPUT, not as a positional one.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &named, 1, 1};
  return obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr,
                     nullptr, nullptr);
}

}  // namespace

Status CreateShortcut(const std::string& shortcut_path, const std::string& target,
                      const std::string& working_dir) {
  auto wlink = win::ToWide(shortcut_path);
  auto wtarget = win::ToWide(target);
  auto wdir = win::ToWide(working_dir);
  if (!wlink || !wtarget || !wdir) {
    return Fail("kısayol yolu geçersiz");
  }

  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    return Fail(Errorf("COM başlatılamadı: %w", HrError(init)));
  }
  // S_FALSE and RPC_E_CHANGED_MODE: the thread was initialised before, and stays so.
  struct Uninit {
    bool owned;
    ~Uninit() {
      if (owned) {
        CoUninitialize();
      }
    }
  } uninit{init == S_OK};

  CLSID clsid{};
  // Declared after uninit, so that destruction in reverse order releases the interfaces before
  // CoUninitialize can run.
  Releaser<IUnknown> unknown;
  HRESULT hr = CLSIDFromProgID(L"WScript.Shell", &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&unknown.p));
  }
  if (FAILED(hr)) {
    return Fail(Errorf("kabuk nesnesi oluşturulamadı: %w", HrError(hr)));
  }
  Releaser<IDispatch> shell;
  hr = unknown.p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&shell.p));
  if (FAILED(hr)) {
    return Fail(Errorf("kabuk arayüzü alınamadı: %w", HrError(hr)));
  }

  VariantGuard link_result;
  hr = CallMethod(shell.p, L"CreateShortcut", &*wlink, &link_result.v);
  if (FAILED(hr)) {
    return Fail(Errorf("kısayol nesnesi oluşturulamadı: %w", HrError(hr)));
  }
  // A successful call can still return another type, and pdispVal has a meaning only for
  // VT_DISPATCH.
  if (link_result.v.vt != VT_DISPATCH || link_result.v.pdispVal == nullptr) {
    return Fail("kısayol nesnesi geçersiz");
  }
  // Borrowed: link_result holds the reference and must outlive link.
  IDispatch* link = link_result.v.pdispVal;

  // In IconLocation the suffix ",0" selects the first icon of the target: C:\a\b.exe gives
  // C:\a\b.exe,0.
  const std::pair<const wchar_t*, std::wstring> props[] = {
      {L"TargetPath", *wtarget},
      {L"WorkingDirectory", *wdir},
      {L"IconLocation", *wtarget + L",0"},
      {L"Description", L"MovraDNS"},
      {L"Arguments", L""},
  };
  for (const auto& [name, value] : props) {
    if (hr = PutText(link, name, value); FAILED(hr)) {
      return Fail(Errorf("kısayol özelliği yazılamadı (%s): %w", win::FromWide(name), HrError(hr)));
    }
  }
  VariantGuard saved;
  if (hr = CallMethod(link, L"Save", nullptr, &saved.v); FAILED(hr)) {
    return Fail(Errorf("kısayol kaydedilemedi: %w", HrError(hr)));
  }
  return Ok();
}

}  // namespace movra::platform
