#include "setup_window_win32.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cwchar>

namespace unpack7z_setup {
namespace {

constexpr wchar_t kWindowClass[] = L"Unpack7zSetupWindow";

enum ControlId : int {
  kHeading = 100,
  kIntro,
  kDestinationLabel,
  kDestinationEdit,
  kBrowse,
  kProgressBar,
  kProgressBytes,
  kProgressTime,
  kRunCheck,
  kInstall = IDOK,   // also Finish on the end page
  kCancel = IDCANCEL,
};

enum AppMessage : UINT {
  kMessageProgress = WM_APP + 1,
  kMessageDone,
  kMessageLowSpace,
};

enum class Page { Destination, Progress, End };

struct LowSpaceAsk {
  uint64_t FileSize;
  uint64_t FreeBytes;
};

// The DPI of the window's monitor; 96 on systems older than Windows 10.
UINT WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi) {
    if (UINT dpi = getDpi(window)) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

class Font {
 public:
  ~Font() { Reset(); }
  void Reset() {
    if (font_) DeleteObject(font_);
    font_ = nullptr;
  }
  void Make(UINT dpi, int scalePercent, LONG weight) {
    Reset();
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW font = metrics.lfMessageFont;
    // The metrics are for the system's DPI; the window's monitor may differ.
    HDC screen = GetDC(nullptr);
    const int systemDpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi) * scalePercent, systemDpi * 100);
    font.lfWeight = weight;
    font_ = CreateFontIndirectW(&font);
  }
  HFONT Handle() const { return font_; }

 private:
  HFONT font_ = nullptr;
};

std::wstring Widen(const std::string& utf8) { return FromUtf8(utf8); }

std::wstring TimeLeftText(double seconds) {
  std::wstring text;
  // Without swprintf, which would link mingw's formatted-output engine.
  const auto say = [&text](int count, const wchar_t* unit) {
    text = L"About " + Widen(std::to_string(count)) + L" " + unit + (count == 1 ? L"" : L"s") +
           L" left";
  };
  if (seconds < 60)
    say(static_cast<int>(seconds) + 1, L"second");
  else if (seconds < 3600)
    say(static_cast<int>(seconds / 60) + 1, L"minute");
  else
    say(static_cast<int>(seconds / 3600) + 1, L"hour");
  return text;
}

class SetupWindow final : public InstallObserver {
 public:
  SetupWindow(HINSTANCE instance, SetupPackage& package, std::wstring destination)
      : instance_(instance), package_(package), destination_(std::move(destination)),
        title_(Widen(package.Config().Title)) {}
  ~SetupWindow() override {
    if (thread_) CloseHandle(thread_);
  }

  int Run() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &SetupWindow::Procedure;
    windowClass.hInstance = instance_;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, title_.c_str(), style,
                              CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance_,
                              this);
    if (!window_) return kExitFailed;
    SendDlgItemMessageW(window_, kDestinationEdit, EM_SETSEL, 0, -1);
    ShowWindow(window_, SW_SHOWNORMAL);
    SetFocus(focus_);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN &&
          (message.hwnd == window_ || IsChild(window_, message.hwnd))) {
        // Enter presses the focused push button, else the page's default.
        wchar_t className[16] = L"";
        GetClassNameW(message.hwnd, className, 16);
        const LONG_PTR type = GetWindowLongPtrW(message.hwnd, GWL_STYLE) & BS_TYPEMASK;
        if (_wcsicmp(className, L"Button") == 0 && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON))
          SendMessageW(message.hwnd, BM_CLICK, 0, 0);
        else
          Command(kInstall);
        continue;
      }
      if (!IsDialogMessageW(window_, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    return exitCode_;
  }

  // InstallObserver, on the installing thread or a decoding thread.
  void Started(uint64_t total) override { total_ = total; }
  void Progress(uint64_t done) override {
    done_ = done;
    const DWORD now = GetTickCount();
    if (now - lastPost_ >= 50 || done == total_) {
      lastPost_ = now;
      PostMessageW(window_, kMessageProgress, 0, 0);
    }
  }
  bool CancelRequested() override { return cancel_; }
  bool ConfirmLowSpace(uint64_t fileSize, uint64_t freeBytes) override {
    LowSpaceAsk ask{fileSize, freeBytes};
    return SendMessageW(window_, kMessageLowSpace, 0, reinterpret_cast<LPARAM>(&ask)) != 0;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<SetupWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->window_ = window;
    }
    auto* self = reinterpret_cast<SetupWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_CREATE:
        CreateControls();
        Layout(WindowDpi(window_), true);
        ShowPage(Page::Destination);
        return 0;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        Layout(HIWORD(wParam), false);
        return 0;
      }
      case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == 0) Command(LOWORD(wParam));
        return 0;
      case WM_ACTIVATE:
        // As a dialog does: the control that had the focus gets it back.
        if (LOWORD(wParam) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus && IsChild(window_, focus)) focus_ = focus;
        } else {
          SetFocus(focus_ && IsWindowVisible(focus_) ? focus_ : DefaultFocus());
        }
        return 0;
      case DM_GETDEFID:
        return MAKELONG(kInstall, DC_HASDEFID);
      case WM_CLOSE:
        Command(kCancel);
        return 0;
      case kMessageProgress:
        ShowProgress();
        return 0;
      case kMessageLowSpace: {
        const auto* ask = reinterpret_cast<const LowSpaceAsk*>(lParam);
        const std::wstring text =
            L"There is not enough free space in " + destination_ + L".\n\nThe next file needs " +
            Widen(FormatSize(ask->FileSize)) + L", and " + Widen(FormatSize(ask->FreeBytes)) +
            L" are free.\n\nInstall it anyway?";
        return MessageBoxW(window_, text.c_str(), title_.c_str(),
                           MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
      }
      case kMessageDone:
        Finished(static_cast<int>(wParam));
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window_, message, wParam, lParam);
    }
  }

  HWND Make(const wchar_t* className, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
    return CreateWindowExW(exStyle, className, text, WS_CHILD | style, 0, 0, 0, 0, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  }

  void CreateControls() {
    const SetupConfig& config = package_.Config();
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kHeading);
    const std::wstring intro = config.Text.empty()
                                   ? L"This will install " + title_ + L" on your computer."
                                   : Widen(config.Text);
    Make(L"STATIC", intro.c_str(), SS_LEFT | SS_NOPREFIX, kIntro);
    Make(L"STATIC", L"&Destination folder:", SS_LEFT, kDestinationLabel);
    Make(L"EDIT", destination_.c_str(), WS_TABSTOP | ES_AUTOHSCROLL, kDestinationEdit,
         WS_EX_CLIENTEDGE);
    Make(L"BUTTON", L"&Browse...", WS_TABSTOP | BS_PUSHBUTTON, kBrowse);
    Make(PROGRESS_CLASSW, L"", PBS_SMOOTH, kProgressBar);
    SendDlgItemMessageW(window_, kProgressBar, PBM_SETRANGE32, 0, 1000);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kProgressBytes);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kProgressTime);
    const std::wstring run = L"&Run " + Widen(config.Run);
    Make(L"BUTTON", run.c_str(), WS_TABSTOP | BS_AUTOCHECKBOX, kRunCheck);
    CheckDlgButton(window_, kRunCheck, BST_CHECKED);
    Make(L"BUTTON", L"&Install", WS_TABSTOP | BS_DEFPUSHBUTTON, kInstall);
    Make(L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, kCancel);
  }

  void Layout(UINT dpi, bool resizeWindow) {
    dpi_ = dpi;
    const auto px = [dpi](int value) { return MulDiv(value, static_cast<int>(dpi), 96); };
    font_.Make(dpi, 100, FW_NORMAL);
    headingFont_.Make(dpi, 140, FW_BOLD);
    const int width = px(480), height = px(250), margin = px(16);
    const int inner = width - 2 * margin;
    const int buttonWidth = px(88), buttonHeight = px(26);
    struct Place {
      int Id, X, Y, W, H;
    };
    const Place places[] = {
        {kHeading, margin, px(14), inner, px(28)},
        {kIntro, margin, px(50), inner, px(48)},
        {kDestinationLabel, margin, px(104), inner, px(18)},
        {kDestinationEdit, margin, px(124), inner - buttonWidth - px(8), px(24)},
        {kBrowse, width - margin - buttonWidth, px(123), buttonWidth, buttonHeight},
        {kProgressBar, margin, px(104), inner, px(20)},
        {kProgressBytes, margin, px(132), inner, px(18)},
        {kProgressTime, margin, px(152), inner, px(18)},
        {kRunCheck, margin, px(124), inner, px(22)},
        {kInstall, width - margin - 2 * buttonWidth - px(8), height - margin - buttonHeight,
         buttonWidth, buttonHeight},
        {kCancel, width - margin - buttonWidth, height - margin - buttonHeight, buttonWidth,
         buttonHeight},
    };
    // On the end page, without Cancel, Finish moves to the corner.
    installLeft_ = {places[9].X, places[9].Y, places[9].W, places[9].H};
    installRight_ = {places[10].X, places[10].Y, places[10].W, places[10].H};
    for (const Place& place : places) {
      HWND control = GetDlgItem(window_, place.Id);
      SetWindowPos(control, nullptr, place.X, place.Y, place.W, place.H, SWP_NOZORDER | SWP_NOACTIVATE);
      SendMessageW(control, WM_SETFONT,
                   reinterpret_cast<WPARAM>(place.Id == kHeading ? headingFont_.Handle() : font_.Handle()),
                   TRUE);
    }
    PlaceInstallButton();
    if (resizeWindow) {
      RECT frame{0, 0, width, height};
      AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                         WS_EX_CONTROLPARENT);
      // Centred on the screen's work area.
      RECT work;
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      const int w = frame.right - frame.left, h = frame.bottom - frame.top;
      SetWindowPos(window_, nullptr, work.left + (work.right - work.left - w) / 2,
                   work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  void PlaceInstallButton() {
    const RECT& r = page_ == Page::End ? installRight_ : installLeft_;  // x, y, width, height
    SetWindowPos(GetDlgItem(window_, kInstall), nullptr, r.left, r.top, r.right, r.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }

  HWND DefaultFocus() {
    return GetDlgItem(window_, page_ == Page::Destination ? kDestinationEdit
                               : page_ == Page::Progress  ? kCancel
                                                          : kInstall);
  }

  void Show(int id, bool visible) { ShowWindow(GetDlgItem(window_, id), visible ? SW_SHOW : SW_HIDE); }
  void SetText(int id, const std::wstring& text) { SetDlgItemTextW(window_, id, text.c_str()); }

  void ShowPage(Page page) {
    page_ = page;
    const bool destination = page == Page::Destination, progress = page == Page::Progress,
               end = page == Page::End;
    Show(kHeading, true);
    Show(kIntro, true);
    for (int id : {kDestinationLabel, kDestinationEdit, kBrowse}) Show(id, destination);
    for (int id : {kProgressBar, kProgressBytes, kProgressTime}) Show(id, progress);
    Show(kRunCheck, end && exitCode_ == kExitDone && !package_.Config().Run.empty());
    Show(kInstall, !progress);
    Show(kCancel, !end);
    EnableWindow(GetDlgItem(window_, kCancel), TRUE);
    if (destination) {
      SetText(kHeading, L"Install " + title_);
      SetText(kInstall, L"&Install");
    } else if (progress) {
      SetText(kHeading, L"Installing " + title_);
      SetText(kIntro, L"Installing into " + destination_ + L"...");
    } else {
      SetText(kInstall, exitCode_ == kExitDone ? L"&Finish" : L"&Close");
    }
    PlaceInstallButton();
    focus_ = DefaultFocus();
    if (GetActiveWindow() == window_) SetFocus(focus_);
  }

  void Command(int id) {
    switch (id) {
      case kBrowse:
        if (page_ == Page::Destination) Browse();
        break;
      case kInstall:
        if (page_ == Page::Destination) StartInstall();
        else if (page_ == Page::End) Finish();
        break;
      case kCancel:
        if (page_ == Page::Destination) {
          exitCode_ = kExitCancelled;
          DestroyWindow(window_);
        } else if (page_ == Page::Progress && !cancel_) {
          cancel_ = true;  // the library polls this before every piece it writes
          EnableWindow(GetDlgItem(window_, kCancel), FALSE);
          SetText(kProgressTime, L"Cancelling...");
        } else if (page_ == Page::End) {
          DestroyWindow(window_);
        }
        break;
    }
  }

  static int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM, LPARAM data) {
    if (message == BFFM_INITIALIZED) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
  }

  void Browse() {
    const std::wstring current = EditText();
    BROWSEINFOW info{};
    info.hwndOwner = window_;
    info.lpszTitle = L"Choose the folder to install into:";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
    info.lpfn = &SetupWindow::BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(current.c_str());
    if (PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info)) {
      wchar_t path[MAX_PATH];
      if (SHGetPathFromIDListW(chosen, path)) SetText(kDestinationEdit, path);
      CoTaskMemFree(chosen);
    }
    SetFocus(GetDlgItem(window_, kDestinationEdit));
  }

  std::wstring EditText() {
    HWND edit = GetDlgItem(window_, kDestinationEdit);
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
    return text;
  }

  void StartInstall() {
    std::wstring chosen = EditText();
    while (!chosen.empty() && (chosen.back() == L' ' || chosen.back() == L'\\' || chosen.back() == L'/'))
      chosen.pop_back();
    wchar_t expanded[MAX_PATH];
    const DWORD length = ExpandEnvironmentStringsW(chosen.c_str(), expanded, MAX_PATH);
    if (chosen.empty() || length == 0 || length > MAX_PATH) {
      MessageBoxW(window_, L"Please choose a folder to install into.", title_.c_str(),
                  MB_OK | MB_ICONINFORMATION);
      SetFocus(GetDlgItem(window_, kDestinationEdit));
      return;
    }
    destination_ = expanded;
    ShowPage(Page::Progress);
    start_ = GetTickCount();
    thread_ = CreateThread(nullptr, 0, &SetupWindow::InstallThread, this, 0, nullptr);
    if (!thread_) {
      installMessage_ = "cannot start the installation (out of resources)";
      Finished(kExitFailed);
    }
  }

  static DWORD WINAPI InstallThread(void* parameter) {
    auto* self = static_cast<SetupWindow*>(parameter);
    const int code = self->package_.Install(self->destination_, *self, &self->installMessage_);
    PostMessageW(self->window_, kMessageDone, static_cast<WPARAM>(code), 0);
    return 0;
  }

  void ShowProgress() {
    if (page_ != Page::Progress) return;
    const uint64_t done = done_, total = total_;
    const int position = total ? static_cast<int>(done * 1000 / total) : 0;
    SendDlgItemMessageW(window_, kProgressBar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    SetText(kProgressBytes, Widen(FormatSize(done)) + L" of " + Widen(FormatSize(total)));
    if (cancel_) return;
    const double elapsed = (GetTickCount() - start_) / 1000.0;
    if (done > 0 && elapsed >= 1 && done < total)
      SetText(kProgressTime, TimeLeftText(elapsed * static_cast<double>(total - done) / static_cast<double>(done)));
  }

  void Finished(int code) {
    // The installing thread has posted its last message: wait until it is
    // gone, so that nothing of it outlives the window.
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
    exitCode_ = code;
    if (code == kExitDone) {
      SetText(kHeading, title_ + L" is installed");
      SetText(kIntro, title_ + L" was installed in " + destination_ + L".");
    } else if (code == kExitCancelled) {
      SetText(kHeading, L"Setup was cancelled");
      SetText(kIntro, L"Files written so far stay in " + destination_ + L".");
    } else {
      SetText(kHeading, L"Setup failed");
      std::wstring text = Widen(installMessage_);
      if (!text.empty()) text[0] = static_cast<wchar_t>(towupper(text[0]));
      SetText(kIntro, text + L".");
    }
    ShowPage(Page::End);
  }

  void Finish() {
    const SetupConfig& config = package_.Config();
    if (exitCode_ == kExitDone && !config.Run.empty() &&
        IsDlgButtonChecked(window_, kRunCheck) == BST_CHECKED) {
      std::wstring program = destination_ + L"\\" + Widen(config.Run);
      for (wchar_t& c : program)
        if (c == L'/') c = L'\\';
      const std::wstring arguments = Widen(config.Arguments);
      const auto result = reinterpret_cast<INT_PTR>(
          ShellExecuteW(window_, nullptr, program.c_str(), arguments.empty() ? nullptr : arguments.c_str(),
                        destination_.c_str(), SW_SHOWNORMAL));
      if (result <= 32)
        MessageBoxW(window_, (L"Cannot start " + program + L".").c_str(), title_.c_str(),
                    MB_OK | MB_ICONWARNING);
    }
    DestroyWindow(window_);
  }

  HINSTANCE instance_;
  SetupPackage& package_;
  std::wstring destination_;
  std::wstring title_;
  HWND window_ = nullptr;
  HWND focus_ = nullptr;
  HANDLE thread_ = nullptr;
  Page page_ = Page::Destination;
  UINT dpi_ = 96;
  RECT installLeft_{}, installRight_{};  // the button's x, y, width and height
  Font font_, headingFont_;
  int exitCode_ = kExitCancelled;
  std::string installMessage_;
  std::atomic<bool> cancel_{false};
  std::atomic<uint64_t> total_{0}, done_{0};
  std::atomic<DWORD> lastPost_{0};
  DWORD start_ = 0;
};

}  // namespace

int RunSetupWindow(HINSTANCE instance, SetupPackage& package, const std::wstring& destination,
                   bool /*progressOnly*/) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  SetupWindow window(instance, package, destination);
  return window.Run();
}

void ShowSetupError(const std::string& message) {
  std::wstring text = FromUtf8(message);
  if (!text.empty()) text[0] = static_cast<wchar_t>(towupper(text[0]));
  MessageBoxW(nullptr, (text + L".").c_str(), L"Setup", MB_OK | MB_ICONERROR);
}

}  // namespace unpack7z_setup
