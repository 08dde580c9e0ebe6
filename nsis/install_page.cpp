#include "install_page.h"

#include <commctrl.h>

#include "api/foreign_entry.h"

namespace unpack7z_nsis {
namespace {

// Control ids of NSIS's install-files page and of its outer window.
constexpr int kProgressBarId = 1004;
constexpr int kStatusTextId = 1006;

// Cancel arrives at the outer window as WM_COMMAND IDCANCEL, where NSIS
// would end the installer while the plugin still runs. The outer window's
// procedure is replaced for the extraction's time, so the press becomes a
// request the library's cancel poll sees. Only one extraction runs at a
// time in an installer, so the state is the process's own.
std::atomic<bool> g_cancelRequested{false};
// Read on the window's thread, written on the plugin's.
std::atomic<WNDPROC> g_nsisProcedure{nullptr};
std::atomic<HWND> g_watchedWindow{nullptr};
std::atomic<bool> g_watching{false};

// Called by the system, on a stack it may align to 4 bytes only.
UNPACK7Z_FOREIGN_ENTRY LRESULT CALLBACK WatchCancel(HWND window, UINT message, WPARAM wParam,
                                                    LPARAM lParam) {
  if (g_watching && window == g_watchedWindow && message == WM_COMMAND &&
      LOWORD(wParam) == IDCANCEL) {
    // A press while the script keeps Cancel disabled goes to NSIS, which
    // ignores it as ever.
    const HWND button = GetDlgItem(window, IDCANCEL);
    if (button && IsWindowEnabled(button)) {
      g_cancelRequested = true;
      EnableWindow(button, FALSE);  // pressed once is enough
      return 0;
    }
  }
  return CallWindowProcW(g_nsisProcedure, window, message, wParam, lParam);
}

}  // namespace

InstallPage::InstallPage(HWND parent, bool showText) : parent_(parent) {
  g_cancelRequested = false;
  if (!parent_) return;
  const HWND page = FindWindowExW(parent_, nullptr, L"#32770", nullptr);
  bar_ = page ? GetDlgItem(page, kProgressBarId) : nullptr;
  if (!bar_) return;
  text_ = showText ? GetDlgItem(page, kStatusTextId) : nullptr;
  barMaximum_ = static_cast<int>(SendMessageW(bar_, PBM_GETRANGE, FALSE, 0));
  if (barMaximum_ <= 0) barMaximum_ = 30000;  // NSIS's own range
  // A procedure left in place by an earlier extraction (another window
  // procedure was set above it, so it could not be taken out) is reused.
  const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(parent_, GWLP_WNDPROC));
  if (current != WatchCancel && g_watchedWindow.load() == nullptr) {
    g_nsisProcedure = current;
    g_watchedWindow = parent_;
    SetWindowLongPtrW(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchCancel));
  }
  if (g_watchedWindow.load() == parent_) {
    g_watching = true;
    watchingCancel_ = true;
  }
}

InstallPage::~InstallPage() {
  if (!watchingCancel_) return;
  g_watching = false;
  // Taken out only when it is still the outermost procedure; otherwise it
  // stays, passing everything on (the plugin stays loaded to the end).
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(parent_, GWLP_WNDPROC)) == WatchCancel) {
    SetWindowLongPtrW(parent_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_nsisProcedure.load()));
    g_watchedWindow = nullptr;
  }
}

void InstallPage::Show(uint64_t done, uint64_t total, const std::wstring& item) {
  if (!bar_) return;
  if (total == 0) total = 1;
  if (done > total) done = total;
  const int position =
      static_cast<int>(static_cast<double>(done) * barMaximum_ / static_cast<double>(total));
  if (position != lastPosition_) {
    SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    lastPosition_ = position;
  }
  if (!text_ || item.empty()) return;
  std::wstring text = L"Extract: ";
  text += item;
  text += L"... ";
  text += std::to_wstring(done * 100 / total);
  text += L"%";
  if (text != lastText_) {
    SendMessageW(text_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    lastText_ = std::move(text);
  }
}

const std::atomic<bool>& InstallPage::CancelRequested() const { return g_cancelRequested; }

std::wstring WindowTitle(HWND window) {
  wchar_t title[256] = L"";
  if (window) GetWindowTextW(window, title, 256);
  return title;
}

}  // namespace unpack7z_nsis
