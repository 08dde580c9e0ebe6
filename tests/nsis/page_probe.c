/* page_probe TITLE: prints the progress bar's position, its maximum and the
 * line above it on the install-files page of the installer window titled
 * TITLE, as "POSITION MAXIMUM TEXT" (UTF-8). Exits 1 when there is no such
 * window or page. */
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  HWND outer, page, bar, text;
  wchar_t line[1024] = L"";
  char utf8[4096];
  int position, maximum;
  if (argc != 2) return 64;
  outer = FindWindowW(NULL, argv[1]);
  page = outer ? FindWindowExW(outer, NULL, L"#32770", NULL) : NULL;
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
