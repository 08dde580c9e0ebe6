/* Reads a program's version resource and icon group back through the
 * system's own functions, as Explorer and the UAC prompt do, and prints
 * what it finds, one "key=value" line each (UTF-8):
 *
 *   brand_probe FILE.exe
 *
 * version=a.b.c.d, the texts of the first translation, icon_groups=N,
 * icon_images=N (the group's entries), icon32=ok when an icon for 32x32
 * is picked from the group and made. Exit 1 when FILE has no version
 * resource. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void PrintUtf8(const char* key, const wchar_t* value) {
  char buffer[1024];
  if (!WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, NULL, NULL)) buffer[0] = 0;
  printf("%s=%s\n", key, buffer);
}

static void PrintIcon(const wchar_t* path) {
  printf("icon_groups=%u\n", (unsigned)ExtractIconExW(path, -1, NULL, NULL, 0));
  HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return;
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), (LPCWSTR)RT_GROUP_ICON);
  HGLOBAL groupData = group ? LoadResource(module, group) : NULL;
  BYTE* directory = groupData ? (BYTE*)LockResource(groupData) : NULL;
  if (directory) {
    printf("icon_images=%u\n", (unsigned)*(WORD*)(directory + 4));
    int id = LookupIconIdFromDirectoryEx(directory, TRUE, 32, 32, LR_DEFAULTCOLOR);
    HRSRC image = id ? FindResourceW(module, MAKEINTRESOURCEW(id), (LPCWSTR)RT_ICON) : NULL;
    HGLOBAL imageData = image ? LoadResource(module, image) : NULL;
    BYTE* bits = imageData ? (BYTE*)LockResource(imageData) : NULL;
    HICON icon = bits ? CreateIconFromResourceEx(bits, SizeofResource(module, image), TRUE,
                                                 0x00030000, 32, 32, LR_DEFAULTCOLOR)
                      : NULL;
    printf("icon32=%s\n", icon ? "ok" : "none");
    if (icon) DestroyIcon(icon);
  }
  FreeLibrary(module);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: brand_probe FILE.exe\n");
    return 64;
  }
  PrintIcon(argv[1]);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  void* info = size ? malloc(size) : NULL;
  if (!info || !GetFileVersionInfoW(argv[1], 0, size, info)) {
    printf("version=none\n");
    free(info);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (VerQueryValueW(info, L"\\", (void**)&fixed, &length) && length >= sizeof *fixed)
    printf("version=%u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS));
  WORD* translation = NULL;
  if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) &&
      length >= 4) {
    static const wchar_t* const keys[] = {L"ProductName",    L"CompanyName", L"FileDescription",
                                          L"LegalCopyright", L"FileVersion", L"ProductVersion"};
    for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
      wchar_t query[128];
      wchar_t* value = NULL;
      swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1],
               keys[k]);
      char key[64];
      WideCharToMultiByte(CP_UTF8, 0, keys[k], -1, key, sizeof key, NULL, NULL);
      if (VerQueryValueW(info, query, (void**)&value, &length) && value) PrintUtf8(key, value);
    }
  }
  free(info);
  return 0;
}
