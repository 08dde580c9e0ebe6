/* A stand-in for an author's installer, started by a setup program that
 * runs from a temporary folder. It writes to the file its first argument
 * names: the folder it runs in, its whole command line, and whether the
 * file "beside.txt" of its payload lies beside it; then exits with 7. */
#include <windows.h>
#include <shellapi.h>

static void WriteLine(HANDLE file, const wchar_t* text) {
  char buffer[4096];
  DWORD written;
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (length > 0) WriteFile(file, buffer, (DWORD)(length - 1), &written, NULL);
  WriteFile(file, "\n", 1, &written, NULL);
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 90;
  HANDLE record = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (record == INVALID_HANDLE_VALUE) return 91;
  wchar_t folder[MAX_PATH], self[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  WriteLine(record, folder);
  WriteLine(record, GetCommandLineW());
  DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
  while (length > 0 && self[length - 1] != L'\\') --length;
  self[length] = 0;
  lstrcatW(self, L"beside.txt");
  WriteLine(record, GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES ? L"beside: yes" : L"beside: no");
  CloseHandle(record);
  return 7;
}
