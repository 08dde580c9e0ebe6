#include "setup_window_win32.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

#include "unelevated_start_win32.h"

namespace unpack7z_setup {
namespace {

constexpr wchar_t kWindowClass[] = L"Unpack7zSetupWindow";

enum ControlId : int {
  kHeading = 100,
  kIntro,
  kDestinationLabel,
  kDestinationEdit,
  kBrowse,
  kSpaceRequired,
  kSpaceFree,
  kProgressBar,
  kProgressBytes,
  kProgressTime,
  kRunCheck,
  kInstall = IDOK,   // also Finish on the end page
  kCancel = IDCANCEL,
};

// Progress and done are posted and carry at most a number. Low space must be sent, because its
// lParam points into the sender's stack.
enum AppMessage : UINT {
  kMessageProgress = WM_APP + 1,
  kMessageDone,
  kMessageLowSpace,
};

// The pages run in this order with no way back; a failed thread start still passes through
// Progress to End.
enum class Page { Destination, Progress, End };

// The free space is asked again this long after the last key typed in the
// path, not at every key: a network path may take a while to answer.
constexpr UINT_PTR kSpaceTimer = 1;
constexpr UINT kSpaceDelayMs = 250;

// The window's size at 96 DPI: it starts at the narrowest and grows with
// its text to the widest; past the tallest the introduction scrolls.
constexpr int kWidths[] = {480, 560, 640};
constexpr int kMaxHeight = 600;
constexpr int kMinIntroHeight = 48;
constexpr int kWideIntroHeight = 120;  // an introduction taller than this tries a wider window

struct LowSpaceAsk {
  uint64_t FileSize;
  uint64_t FreeBytes;
};

// The DPI of the window's monitor; 96 on systems older than Windows 10.
UINT WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up at run time, since importing the function directly would keep the program from
  // loading on systems whose user32.dll lacks it. The static keeps the result for later calls.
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

// Owns one GDI font and deletes it when a new one is made or the window object goes.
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
    // Scales for the monitor and the wanted size in one step. A height of -12 at a system DPI of
    // 96, made for 144 DPI at 140 percent, becomes -12 * 144 * 140 / 9600, about -25. The negative
    // sign must survive, as it marks a character height.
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

// Text as the message boxes and the end page show it: the library's and
// Install's messages are sentences without their first capital and stop.
std::wstring Sentence(const std::string& message) {
  std::wstring text = Widen(message);
  if (!text.empty()) text[0] = static_cast<wchar_t>(towupper(text[0]));
  if (!text.empty() && text.back() != L'.' && text.back() != L'?') text += L'.';
  return text;
}

// A multi-line edit control wants "\r\n" between lines.
std::wstring EditLines(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The last component of a path, without trailing separators.
std::wstring LastComponent(const std::wstring& path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

// `chosen` with the product's folder below it, unless it already ends in
// that folder (the user picked the one offered).
std::wstring WithProductFolder(const std::wstring& chosen, const std::wstring& folder) {
  if (folder.empty() || _wcsicmp(LastComponent(chosen).c_str(), folder.c_str()) == 0) return chosen;
  std::wstring path = chosen;
  if (!path.empty() && !IsSeparator(path.back())) path += L'\\';
  return path + folder;
}

// The folder Browse opens at: the typed path without the product's folder
// (which does not exist yet, so it could not be selected).
std::wstring WithoutProductFolder(const std::wstring& typed, const std::wstring& folder) {
  std::wstring path = typed;
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  if (folder.empty() || _wcsicmp(LastComponent(path).c_str(), folder.c_str()) != 0) return path;
  path.resize(path.size() - folder.size());
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  return path;
}

class SetupWindow final : public InstallObserver {
 public:
  SetupWindow(HINSTANCE instance, SetupPackage& package, std::wstring destination, bool progressOnly)
      : instance_(instance), package_(package), destination_(std::move(destination)),
        title_(Widen(package.Config().Title)), progressOnly_(progressOnly) {
    const SetupConfig& config = package.Config();
    productFolder_ = Widen(config.Folder.empty() ? config.Title : config.Folder);
    haveRequired_ = package.TotalSize(&required_);
  }
  ~SetupWindow() override {
    if (thread_) CloseHandle(thread_);
  }

  int Run(std::string* message) {
    if (progressOnly_ && !PrepareUnattended()) {
      if (message) *message = installMessage_;
      return exitCode_;
    }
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
    if (progressOnly_) BeginInstall();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_KEYDOWN && (msg.hwnd == window_ || IsChild(window_, msg.hwnd))) {
        if (msg.wParam == VK_RETURN) {
          // Enter presses the focused push button, else the page's default.
          wchar_t className[16] = L"";
          GetClassNameW(msg.hwnd, className, 16);
          const LONG_PTR type = GetWindowLongPtrW(msg.hwnd, GWL_STYLE) & BS_TYPEMASK;
          if (_wcsicmp(className, L"Button") == 0 && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON))
            SendMessageW(msg.hwnd, BM_CLICK, 0, 0);
          else
            Command(kInstall);
          continue;
        }
        if (msg.wParam == VK_ESCAPE) {
          // Also from the introduction, a multi-line edit that keeps Esc.
          Command(kCancel);
          continue;
        }
      }
      if (!IsDialogMessageW(window_, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (message && exitCode_ != kExitDone) *message = installMessage_;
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
    // Asked once before starting; an unattended run takes the default, No.
    if (lowSpaceAccepted_) return true;
    if (progressOnly_) return false;
    LowSpaceAsk ask{fileSize, freeBytes};
    return SendMessageW(window_, kMessageLowSpace, 0, reinterpret_cast<LPARAM>(&ask)) != 0;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is stored at the first message that carries it; earlier ones get the default
    // handling. window_ is set here too, because WM_CREATE uses it before CreateWindowExW has
    // returned.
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
        ShowPage(progressOnly_ ? Page::Progress : Page::Destination);
        UpdateSpace();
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
        if (LOWORD(wParam) == kDestinationEdit && HIWORD(wParam) == EN_CHANGE) {
          SetTimer(window_, kSpaceTimer, kSpaceDelayMs, nullptr);
          return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == 0) Command(LOWORD(wParam));
        return 0;
      case WM_TIMER:
        if (wParam == kSpaceTimer) {
          KillTimer(window_, kSpaceTimer);
          UpdateSpace();
        }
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
        return Ask(text, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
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

  int Ask(const std::wstring& text, UINT type) {
    return MessageBoxW(window_, text.c_str(), title_.c_str(), type);
  }

  // Controls start hidden and without a size: Layout gives them their place and ShowPage their
  // visibility. For a child window the menu parameter carries the id.
  HWND Make(const wchar_t* className, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0) {
    return CreateWindowExW(exStyle, className, text, WS_CHILD | style, 0, 0, 0, 0, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  }

  void CreateControls() {
    const SetupConfig& config = package_.Config();
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kHeading);
    intro_ = config.Text.empty() ? L"This will install " + title_ + L" on your computer."
                                 : EditLines(Widen(config.Text));
    MakeIntro(false);
    Make(L"STATIC", L"&Destination folder:", SS_LEFT, kDestinationLabel);
    Make(L"EDIT", destination_.c_str(), WS_TABSTOP | ES_AUTOHSCROLL, kDestinationEdit,
         WS_EX_CLIENTEDGE);
    Make(L"BUTTON", L"&Browse...", WS_TABSTOP | BS_PUSHBUTTON, kBrowse);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kSpaceRequired);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kSpaceFree);
    Make(PROGRESS_CLASSW, L"", PBS_SMOOTH, kProgressBar);
    SendDlgItemMessageW(window_, kProgressBar, PBM_SETRANGE32, 0, 1000);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kProgressBytes);
    Make(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, kProgressTime);
    const std::wstring run = L"&Run " + Widen(config.Run);
    Make(L"BUTTON", run.c_str(), WS_TABSTOP | BS_AUTOCHECKBOX, kRunCheck);
    CheckDlgButton(window_, kRunCheck, BST_CHECKED);
    Make(L"BUTTON", L"&Install", WS_TABSTOP | BS_DEFPUSHBUTTON, kInstall);
    Make(L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, kCancel);
    SetText(kSpaceRequired, L"Space required: " +
                                (haveRequired_ ? Widen(FormatSize(required_)) : std::wstring(L"unknown")));
  }

  // The introduction, and the texts of the later pages in its place: a
  // read-only edit control, which wraps even a long path and can scroll. It
  // is made again when it needs a scroll bar or no longer does, since an
  // edit control shows its bar whenever it has the style.
  void MakeIntro(bool scroll) {
    if (HWND old = GetDlgItem(window_, kIntro)) DestroyWindow(old);
    HWND intro = Make(L"EDIT", L"", ES_MULTILINE | ES_READONLY | (scroll ? WS_VSCROLL : 0), kIntro);
    introScrolls_ = scroll;
    SendMessageW(intro, WM_SETFONT, reinterpret_cast<WPARAM>(font_.Handle()), FALSE);
    SendMessageW(intro, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
    const RECT& box = IntroBox();
    SetWindowPos(intro, nullptr, box.left, box.top, box.right, box.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowTextW(intro, introShown_.c_str());
    ShowWindow(intro, SW_SHOW);
  }

  const RECT& IntroBox() const { return page_ == Page::End ? endIntroBox_ : introBox_; }

  // The height `text` takes in `font` at `width` pixels, wrapped as a
  // static or edit control wraps it.
  int TextHeight(const std::wstring& text, HFONT font, int width) {
    HDC dc = GetDC(window_);
    HGDIOBJ old = SelectObject(dc, font);
    RECT box{0, 0, width, 0};
    DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &box,
              DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(window_, dc);
    int height = box.bottom - box.top;
    // A word wider than the line (a long path) widens the box instead;
    // the edit control breaks it over more lines.
    if (box.right > width && width > 0 && !text.empty()) {
      TEXTMETRICW metrics{};
      dc = GetDC(window_);
      old = SelectObject(dc, font);
      GetTextMetricsW(dc, &metrics);
      SelectObject(dc, old);
      ReleaseDC(window_, dc);
      height += metrics.tmHeight * (box.right / width + 1);
    }
    return height;
  }

  // Shows `text` in the introduction's place, with a scroll bar when it is
  // taller than the place.
  void SetIntro(const std::wstring& text) {
    introShown_ = EditLines(text);
    const RECT& box = IntroBox();
    const bool scroll = TextHeight(introShown_, font_.Handle(), box.right) > box.bottom;
    if (scroll != introScrolls_) return MakeIntro(scroll);
    SetWindowPos(GetDlgItem(window_, kIntro), nullptr, box.left, box.top, box.right, box.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    SetDlgItemTextW(window_, kIntro, introShown_.c_str());
  }

  void Layout(UINT dpi, bool resizeWindow) {
    dpi_ = dpi;
    const auto px = [dpi](int value) { return MulDiv(value, static_cast<int>(dpi), 96); };
    font_.Make(dpi, 100, FW_NORMAL);
    headingFont_.Make(dpi, 140, FW_BOLD);
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int margin = px(16);
    const int maxWidth = (std::min)(px(kWidths[2]), static_cast<int>(work.right - work.left) * 9 / 10);
    const int maxHeight = (std::min)(px(kMaxHeight), static_cast<int>(work.bottom - work.top) * 9 / 10);

    // The narrowest width at which the heading takes at most two lines and
    // the introduction is not too tall.
    const std::wstring heading = L"Install " + title_;
    const int headingLine = TextHeight(L"X", headingFont_.Handle(), px(400));
    int width = px(kWidths[0]), headingHeight = 0, introHeight = 0;
    for (int candidate : kWidths) {
      width = (std::min)(px(candidate), maxWidth);
      headingHeight = TextHeight(heading, headingFont_.Handle(), width - 2 * margin);
      introHeight = TextHeight(intro_, font_.Handle(), width - 2 * margin);
      if ((headingHeight <= 2 * headingLine && introHeight <= px(kWideIntroHeight)) || width == maxWidth)
        break;
    }
    const int inner = width - 2 * margin;
    const int buttonWidth = px(88), buttonHeight = px(26);
    const int blockHeight = px(90);  // the destination page's part, the tallest of the three
    headingHeight = (std::max)(headingHeight, px(28));
    const int introTop = px(14) + headingHeight + px(8);
    // Whatever the window cannot grow to, the introduction scrolls.
    const int fixed = introTop + px(10) + blockHeight + margin + buttonHeight + margin;
    introHeight = (std::min)((std::max)(introHeight, px(kMinIntroHeight)), maxHeight - fixed);
    const int blockTop = introTop + introHeight + px(10);
    const int height = blockTop + blockHeight + margin + buttonHeight + margin;
    const int buttonTop = height - margin - buttonHeight;
    struct Place {
      int Id, X, Y, W, H;
    };
    const Place places[] = {
        {kHeading, margin, px(14), inner, headingHeight},
        {kDestinationLabel, margin, blockTop, inner, px(18)},
        {kDestinationEdit, margin, blockTop + px(20), inner - buttonWidth - px(8), px(24)},
        {kBrowse, width - margin - buttonWidth, blockTop + px(19), buttonWidth, buttonHeight},
        {kSpaceRequired, margin, blockTop + px(54), inner, px(18)},
        {kSpaceFree, margin, blockTop + px(72), inner, px(18)},
        {kProgressBar, margin, blockTop, inner, px(20)},
        {kProgressBytes, margin, blockTop + px(28), inner, px(18)},
        {kProgressTime, margin, blockTop + px(48), inner, px(18)},
        {kRunCheck, margin, blockTop + blockHeight - px(22), inner, px(22)},
        {kInstall, width - margin - 2 * buttonWidth - px(8), buttonTop, buttonWidth, buttonHeight},
        {kCancel, width - margin - buttonWidth, buttonTop, buttonWidth, buttonHeight},
    };
    // On the end page, without Cancel, Finish moves to the corner.
    installLeft_ = {places[10].X, places[10].Y, places[10].W, places[10].H};
    installRight_ = {places[11].X, places[11].Y, places[11].W, places[11].H};
    for (const Place& place : places) {
      HWND control = GetDlgItem(window_, place.Id);
      SetWindowPos(control, nullptr, place.X, place.Y, place.W, place.H, SWP_NOZORDER | SWP_NOACTIVATE);
      SendMessageW(control, WM_SETFONT,
                   reinterpret_cast<WPARAM>(place.Id == kHeading ? headingFont_.Handle() : font_.Handle()),
                   TRUE);
    }
    introBox_ = {margin, introTop, inner, introHeight};  // x, y, width, height
    // The end page has only the Run box below its text, at the bottom: a
    // failure's message may take the rest.
    endIntroBox_ = {margin, introTop, inner, introHeight + blockHeight - px(32)};
    if (introShown_.empty()) introShown_ = intro_;
    MakeIntro(TextHeight(introShown_, font_.Handle(), inner) > introHeight);
    PlaceInstallButton();
    if (resizeWindow) {
      RECT frame{0, 0, width, height};
      AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                         WS_EX_CONTROLPARENT);
      // Centred on the screen's work area.
      const int w = frame.right - frame.left, h = frame.bottom - frame.top;
      SetWindowPos(window_, nullptr, work.left + (work.right - work.left - w) / 2,
                   work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  void PlaceInstallButton() {
    const bool alone = page_ == Page::End && !retryOffered_;
    const RECT& r = alone ? installRight_ : installLeft_;  // x, y, width, height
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
    for (int id : {kDestinationLabel, kDestinationEdit, kBrowse, kSpaceRequired, kSpaceFree})
      Show(id, destination);
    for (int id : {kProgressBar, kProgressBytes, kProgressTime}) Show(id, progress);
    Show(kRunCheck, end && exitCode_ == kExitDone && !package_.Config().Run.empty());
    Show(kInstall, !progress);
    Show(kCancel, !end || retryOffered_);
    EnableWindow(GetDlgItem(window_, kCancel), TRUE);
    if (destination) {
      SetText(kHeading, L"Install " + title_);
      SetText(kInstall, L"&Install");
      SetIntro(intro_);
    } else if (progress) {
      SetText(kHeading, L"Installing " + title_);
      SetIntro(L"Installing into " + destination_ + L"...");
      SetText(kProgressBytes, L"");
      SetText(kProgressTime, L"");
      SendDlgItemMessageW(window_, kProgressBar, PBM_SETPOS, 0, 0);
    } else {
      SetText(kInstall, retryOffered_ ? L"&Retry" : exitCode_ == kExitDone ? L"&Finish" : L"&Close");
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
        else if (page_ == Page::End && retryOffered_) BeginInstall();
        else if (page_ == Page::End) Finish();
        break;
      case kCancel:
        if (page_ == Page::End) {
          DestroyWindow(window_);  // Close, or Cancel instead of Retry: the failure stands
        } else if (page_ == Page::Destination) {
          if (ConfirmCancel()) {
            exitCode_ = kExitCancelled;
            installMessage_ = "installation cancelled";
            DestroyWindow(window_);
          }
        } else if (!cancel_ && ConfirmCancel() && page_ == Page::Progress) {
          // The installation went on while the question was up; it may
          // have ended meanwhile, so the page is checked again.
          cancel_ = true;  // the library polls this before every piece it writes
          EnableWindow(GetDlgItem(window_, kCancel), FALSE);
          SetText(kProgressTime, L"Cancelling...");
        }
        break;
    }
  }

  bool ConfirmCancel() {
    return Ask(L"Do you want to cancel the installation of " + title_ + L"?",
               MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  }

  static int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM, LPARAM data) {
    // TRUE says that the data is a path string and not an item list.
    if (message == BFFM_INITIALIZED) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
  }

  void Browse() {
    const std::wstring start = WithoutProductFolder(EditText(), productFolder_);
    BROWSEINFOW info{};
    info.hwndOwner = window_;
    info.lpszTitle = L"Choose the folder to install into:";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
    info.lpfn = &SetupWindow::BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(start.c_str());
    if (PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info)) {
      // Picking Program Files must not mean installing straight into it.
      wchar_t path[MAX_PATH];
      if (SHGetPathFromIDListW(chosen, path)) SetText(kDestinationEdit, WithProductFolder(path, productFolder_));
      CoTaskMemFree(chosen);
    }
    BackToDestination();
  }

  std::wstring EditText() {
    HWND edit = GetDlgItem(window_, kDestinationEdit);
    // One more character makes room for the terminating null. "C:\A" needs a buffer of 5, and the
    // count returned by GetWindowTextW cuts it back to 4.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
    return text;
  }

  // The typed path as Install would take it, or false with the reason.
  static bool Resolve(std::wstring typed, std::wstring* resolved, std::string* message) {
    while (!typed.empty() && (typed.back() == L' ' || IsSeparator(typed.back()))) typed.pop_back();
    return ResolveDestination(typed, resolved, message);
  }

  // The free space on the drive of the typed path, as the user types.
  void UpdateSpace() {
    if (progressOnly_) return;
    std::wstring resolved;
    std::string unused;
    uint64_t free = 0;
    const bool known = Resolve(EditText(), &resolved, &unused) && FreeSpaceFor(resolved, &free);
    SetText(kSpaceFree, L"Space free: " + (known ? Widen(FormatSize(free)) : std::wstring(L"unknown")));
  }

  // Whether the destination's drive holds the files, asking when it does
  // not; an unattended run takes the default answer, No.
  bool SpaceAccepted(std::string* reason) {
    uint64_t free = 0;
    if (!haveRequired_ || !FreeSpaceFor(destination_, &free) || free >= required_) return true;
    *reason = "not enough free space for " + ToUtf8(destination_) + ": " + FormatSize(required_) +
              " required, " + FormatSize(free) + " free";
    if (progressOnly_) return false;
    lowSpaceAccepted_ = Ask(Sentence(*reason) + L"\n\nInstall anyway?",
                            MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    return lowSpaceAccepted_;
  }

  void StartInstall() {
    std::wstring resolved;
    std::string reason;
    if (!Resolve(EditText(), &resolved, &reason)) {
      Ask(Sentence(reason), MB_OK | MB_ICONWARNING);
      BackToDestination();
      return;
    }
    destination_ = resolved;
    if (!SpaceAccepted(&reason)) {
      BackToDestination();
      return;
    }
    BeginInstall();
  }

  // For /SILENT: the checks of the destination page, answered by default.
  bool PrepareUnattended() {
    std::wstring resolved;
    if (!Resolve(destination_, &resolved, &installMessage_)) {
      exitCode_ = kExitUsage;
      return false;
    }
    destination_ = resolved;
    if (!SpaceAccepted(&installMessage_)) {
      exitCode_ = kExitCancelled;
      return false;
    }
    return true;
  }

  void BackToDestination() {
    if (page_ != Page::Destination) ShowPage(Page::Destination);
    HWND edit = GetDlgItem(window_, kDestinationEdit);
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 0, -1);
  }

  void BeginInstall() {
    retryOffered_ = false;
    cancel_ = false;
    done_ = 0;
    ShowPage(Page::Progress);
    start_ = GetTickCount();
    thread_ = CreateThread(nullptr, 0, &SetupWindow::InstallThread, this, 0, nullptr);
    if (!thread_) {
      installMessage_ = "cannot start the installation (out of resources)";
      Finished(kExitFailed);
    }
  }

  // Writes installMessage_, which the window reads only after this thread has ended. Posting the
  // code must stay the last use of the object here.
  static DWORD WINAPI InstallThread(void* parameter) {
    auto* self = static_cast<SetupWindow*>(parameter);
    const int code = self->package_.Install(self->destination_, *self, &self->installMessage_);
    PostMessageW(self->window_, kMessageDone, static_cast<WPARAM>(code), 0);
    return 0;
  }

  void ShowProgress() {
    // A progress message may still be waiting in the queue when the end page appears.
    if (page_ != Page::Progress) return;
    const uint64_t done = done_, total = total_;
    // The total is 0 until Started has run, hence the test before dividing. 300 of 1200 bytes
    // gives position 250 of 1000.
    const int position = total ? static_cast<int>(done * 1000 / total) : 0;
    SendDlgItemMessageW(window_, kProgressBar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    SetText(kProgressBytes, Widen(FormatSize(done)) + L" of " + Widen(FormatSize(total)));
    // Leaves the "Cancelling..." line in place of a new estimate.
    if (cancel_) return;
    const double elapsed = (GetTickCount() - start_) / 1000.0;
    // Waits a second before estimating, and assumes that the speed so far holds: 100 of 400 MB
    // after 10 seconds leaves 10 * 300 / 100 = 30 seconds, shown as "About 31 seconds left".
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
    if (progressOnly_) {
      DestroyWindow(window_);
      return;
    }
    if (code == kExitCannotCreate) {
      // A destination problem: the user may choose another folder.
      exitCode_ = kExitCancelled;
      Ask(Sentence(installMessage_), MB_OK | MB_ICONWARNING);
      BackToDestination();
      return;
    }
    retryOffered_ = code != kExitDone && code != kExitCancelled && package_.RetryMayHelp();
    ShowPage(Page::End);
    if (code == kExitDone) {
      SetText(kHeading, title_ + L" is installed");
      SetIntro(title_ + L" was installed in " + destination_ + L".");
    } else if (code == kExitCancelled) {
      SetText(kHeading, L"Setup was cancelled");
      SetIntro(Sentence(installMessage_));
    } else {
      SetText(kHeading, L"Setup failed");
      SetIntro(Sentence(installMessage_) +
               (retryOffered_ ? L"\n\nClose the program that uses it, then choose Retry." : L""));
    }
  }

  void Finish() {
    const SetupConfig& config = package_.Config();
    if (exitCode_ == kExitDone && !config.Run.empty() &&
        IsDlgButtonChecked(window_, kRunCheck) == BST_CHECKED) {
      std::wstring program = destination_ + L"\\" + Widen(config.Run);
      for (wchar_t& c : program)
        if (c == L'/') c = L'\\';
      const std::wstring arguments = Widen(config.Arguments);
      // A machine-wide setup runs elevated; the program it installed should
      // not, so the desktop shell starts it with the user's own rights.
      std::wstring why;
      if (!StartInstalledProgram(config.Scope == "machine", program, arguments, destination_, &why))
        Ask(L"Cannot start " + program + L": " + why + L".", MB_OK | MB_ICONWARNING);
    }
    DestroyWindow(window_);
  }

  HINSTANCE instance_;
  SetupPackage& package_;
  std::wstring destination_;
  std::wstring title_;
  std::wstring productFolder_;
  std::wstring intro_;        // the configured introduction, with "\r\n" lines
  std::wstring introShown_;   // what the introduction's place shows now
  RECT introBox_{};           // its x, y, width and height
  RECT endIntroBox_{};        // the same on the end page
  bool introScrolls_ = false;
  const bool progressOnly_;
  uint64_t required_ = 0;
  bool haveRequired_ = false;
  HWND window_ = nullptr;
  HWND focus_ = nullptr;
  HANDLE thread_ = nullptr;
  Page page_ = Page::Destination;
  UINT dpi_ = 96;
  RECT installLeft_{}, installRight_{};  // the button's x, y, width and height
  Font font_, headingFont_;
  int exitCode_ = kExitCancelled;
  bool retryOffered_ = false;
  std::string installMessage_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> lowSpaceAccepted_{false};
  std::atomic<uint64_t> total_{0}, done_{0};
  std::atomic<DWORD> lastPost_{0};
  DWORD start_ = 0;
};

}  // namespace

int RunSetupWindow(HINSTANCE instance, SetupPackage& package, const std::wstring& destination,
                   bool progressOnly, std::string* message) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  SetupWindow window(instance, package, destination, progressOnly);
  return window.Run(message);
}

void ShowSetupError(const std::string& message) {
  MessageBoxW(nullptr, Sentence(message).c_str(), L"Setup", MB_OK | MB_ICONERROR);
}

}  // namespace unpack7z_setup
