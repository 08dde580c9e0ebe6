/* page_probe TITLE: prints the progress bar's position, its maximum and the
 * line above it on the install-files page of the installer window whose
 * title begins with TITLE (NSIS adds ": Installing"), as
 * "POSITION MAXIMUM TEXT" (UTF-8). Exits 1 when there is no such window or
 * page. */
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <wchar.h>

static const wchar_t* g_title;
static HWND g_found;

/* Called by the system on a stack aligned to 4 bytes only (see
 * src/api/foreign_entry.h). */
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
static BOOL CALLBACK Match(HWND window, LPARAM unused) {
  wchar_t title[256];
  (void)unused;
  if (GetWindowTextW(window, title, 256) > 0 && wcsncmp(title, g_title, wcslen(g_title)) == 0) {
    g_found = window;
    return FALSE;
  }
  return TRUE;
}

int wmain(int argc, wchar_t** argv) {
  HWND page, bar, text;
  wchar_t line[1024] = L"";
  char utf8[4096];
  int position, maximum;
  if (argc != 2) return 64;
  g_title = argv[1];
  EnumWindows(Match, 0);
  page = g_found ? FindWindowExW(g_found, NULL, L"#32770", NULL) : NULL;
  bar = page ? GetDlgItem(page, 1004) : NULL;
  text = page ? GetDlgItem(page, 1006) : NULL;
  if (!bar || !text) return 1;
  position = (int)SendMessageW(bar, PBM_GETPOS, 0, 0);
  maximum = (int)SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
  GetWindowTextW(text, line, 1024);
  WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, NULL, NULL);
  printf("%d %d %s\n", position, maximum, utf8);
  return 0;
}
