#include <windows.h>
// After windows.h:
#include <exdisp.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "platform/windows/owner_window.h"
#include "platform/windows/wide.h"

namespace movra::platform {
namespace {

using ShellExecuteExWFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

ShellExecuteExWFn LoadShellExecuteEx() {
  static ShellExecuteExWFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 != nullptr) {
      fn = reinterpret_cast<ShellExecuteExWFn>(
          reinterpret_cast<void*>(GetProcAddress(shell32, "ShellExecuteExW")));
    }
  });
  return fn;
}

// Releases a COM pointer when it leaves scope.
template <typename T>
class com {
 public:
  com() = default;
  com(const com&) = delete;
  com& operator=(const com&) = delete;
  ~com() {
    if (p_ != nullptr) {
      p_->Release();
    }
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  void** vout() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// A BSTR variant that frees itself.
class bstrVariant {
 public:
  explicit bstrVariant(const std::wstring& text) {
    VariantInit(&v_);
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(text.c_str());
  }
  bstrVariant(const bstrVariant&) = delete;
  bstrVariant& operator=(const bstrVariant&) = delete;
  ~bstrVariant() { VariantClear(&v_); }
  VARIANT& get() { return v_; }
  bool ok() const { return v_.bstrVal != nullptr; }

 private:
  VARIANT v_{};
};

std::string HresultText(const char* step, HRESULT hr) {
  return std::string(step) + ": " + win::ErrorText(static_cast<DWORD>(hr));
}

// The desktop's own shell (Explorer) starts the program: IShellWindows finds the desktop's
// window, whose view leads to Explorer's Shell.Application object. On the calling thread, with
// COM initialised on it; empty on success, else the step that failed and why.
std::string ShellStartOnThisThread(const std::wstring& file, const std::wstring& params) {
  com<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.vout());
  if (FAILED(hr)) {
    return HresultText("ShellWindows", hr);
  }
  VARIANT desktop;
  VariantInit(&desktop);
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  VARIANT empty;
  VariantInit(&empty);
  long hwnd = 0;  // NOLINT(google-runtime-int): the interface's type
  com<IDispatch> found;
  hr = windows->FindWindowSW(&desktop, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, found.out());
  if (hr != S_OK || found.get() == nullptr) {
    return hr == S_OK || hr == S_FALSE ? std::string("FindWindowSW: masaüstü penceresi yok")
                                       : HresultText("FindWindowSW", hr);
  }
  com<IServiceProvider> provider;
  if (hr = found->QueryInterface(IID_IServiceProvider, provider.vout()); FAILED(hr)) {
    return HresultText("IServiceProvider", hr);
  }
  com<IShellBrowser> browser;
  if (hr = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.vout());
      FAILED(hr)) {
    return HresultText("IShellBrowser", hr);
  }
  com<IShellView> view;
  if (hr = browser->QueryActiveShellView(view.out()); FAILED(hr) || view.get() == nullptr) {
    return HresultText("IShellView", FAILED(hr) ? hr : E_NOINTERFACE);
  }
  com<IDispatch> background;
  if (hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.vout()); FAILED(hr)) {
    return HresultText("GetItemObject", hr);
  }
  com<IShellFolderViewDual> folder_view;
  if (hr = background->QueryInterface(IID_IShellFolderViewDual, folder_view.vout()); FAILED(hr)) {
    return HresultText("IShellFolderViewDual", hr);
  }
  com<IDispatch> application;
  if (hr = folder_view->get_Application(application.out());
      FAILED(hr) || application.get() == nullptr) {
    return HresultText("Application", FAILED(hr) ? hr : E_NOINTERFACE);
  }
  com<IShellDispatch2> shell;
  if (hr = application->QueryInterface(IID_IShellDispatch2, shell.vout()); FAILED(hr)) {
    return HresultText("IShellDispatch2", hr);
  }
  BSTR bfile = SysAllocString(file.c_str());
  bstrVariant vparams(params);
  bstrVariant vdir(L"");
  bstrVariant vverb(L"open");
  VARIANT vshow;
  VariantInit(&vshow);
  vshow.vt = VT_I4;
  vshow.lVal = SW_SHOWNORMAL;
  if (bfile == nullptr || !vparams.ok() || !vdir.ok() || !vverb.ok()) {
    SysFreeString(bfile);
    return HresultText("SysAllocString", E_OUTOFMEMORY);
  }
  hr = shell->ShellExecute(bfile, vparams.get(), vdir.get(), vverb.get(), vshow);
  SysFreeString(bfile);
  if (FAILED(hr)) {
    return HresultText("ShellExecute", hr);
  }
  return "";
}

}  // namespace

Status StartThroughShell(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) {
      line += ' ';
    }
    line += QuoteWindowsArg(a);
  }
  auto wprogram = win::ToWide(program);
  auto wline = win::ToWide(line);
  if (!wprogram || !wline) {
    return Fail("start " + program + ": invalid UTF-8");
  }
  // A thread of its own: its COM apartment is ours to choose, whatever the caller's is.
  std::string failure;
  try {
    std::jthread worker([&] {
      const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (FAILED(init)) {
        failure = HresultText("CoInitializeEx", init);
        return;
      }
      failure = ShellStartOnThisThread(*wprogram, *wline);
      CoUninitialize();
    });
  } catch (const std::system_error& e) {
    failure = e.code().message();
  }
  if (!failure.empty()) {
    return Fail("start " + program + " through the desktop shell: " + failure);
  }
  return Ok();
}

ShellExecuteResult ShellExecuteVerb(std::string_view verb, std::string_view file,
                                    std::string_view params, std::string_view dir, int show) {
  auto wverb = win::ToWide(verb);
  auto wfile = win::ToWide(file);
  auto wparams = win::ToWide(params);
  auto wdir = win::ToWide(dir);
  if (!wverb || !wfile || !wparams || !wdir) {
    return ShellExecuteResult{0, ERROR_NO_UNICODE_TRANSLATION,
                              win::ErrorText(ERROR_NO_UNICODE_TRANSLATION)};
  }
  ShellExecuteExWFn fn = LoadShellExecuteEx();
  if (fn == nullptr) {
    const DWORD err = GetLastError();
    return ShellExecuteResult{0, err, win::ErrorText(err)};
  }
  // The consent prompt comes to the front only for an owner in the foreground; without one it
  // shows as a flashing taskbar button the user may never notice.
  const HWND owner = win::OwnerWindow();
  if (owner != nullptr) {
    (void)win::ForegroundOwner();
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.hwnd = owner;
  info.lpVerb = wverb->c_str();
  info.lpFile = wfile->c_str();
  info.lpParameters = wparams->c_str();
  info.lpDirectory = wdir->c_str();
  info.nShow = show;
  SetLastError(0);
  const BOOL ok = fn(&info);
  const DWORD err = ok != FALSE ? 0 : GetLastError();
  if (info.hProcess != nullptr) {
    // The started copy may bring its own windows (the control panel) to the front.
    AllowSetForegroundWindow(GetProcessId(info.hProcess));
    CloseHandle(info.hProcess);
  }
  // ShellExecuteW's convention: above 32 is success, otherwise an error number.
  intptr_t code = reinterpret_cast<intptr_t>(info.hInstApp);
  if ((ok != FALSE) != (code > 32)) {
    code = ok != FALSE ? 33 : 0;
  }
  return ShellExecuteResult{code, err, err == 0 ? std::string() : win::ErrorText(err)};
}

std::optional<std::string> LookPath(std::string_view name) {
  auto w = win::ToWide(name);
  if (!w) {
    return std::nullopt;
  }
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = SearchPathW(nullptr, w->c_str(), L".exe", MAX_PATH + 1, buf, nullptr);
  // On success n excludes the terminator; a value above MAX_PATH is the size needed, and buf then
  // holds no usable path.
  if (n == 0 || n > MAX_PATH) {
    return std::nullopt;
  }
  return win::FromWide(std::wstring_view(buf, n));
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& a : args) {
    line.append(" ").append(QuoteWindowsArg(a));
  }
  auto wprogram = win::ToWide(program);
  auto wline = win::ToWide(line);
  if (!wprogram || !wline) {
    return Fail("start " + program + ": invalid UTF-8");
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the mutable buffer of wline.
  if (!CreateProcessW(wprogram->c_str(), wline->data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Fail("start " + program + ": " + win::ErrorText(GetLastError()));
  }
  // Closing the handles does not end the child; it only gives up this process's references.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace movra::platform
