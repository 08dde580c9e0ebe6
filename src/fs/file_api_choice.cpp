#include "fs/file_api_choice.h"

#include <atomic>
#include <cstdint>

namespace unpack7z {
namespace {

// Written without ordering: every thread that computes an answer computes
// the same one, so a race only repeats the query.
enum : int { kNotComputed = 0, kNarrow = 1, kWide = 2 };
std::atomic<int> wideFileApi{kNotComputed};
std::atomic<int64_t> narrowCodePage{-1};  // -1: not computed

}  // namespace

bool UseWideFileApi() {
  if (int known = wideFileApi.load(std::memory_order_relaxed); known != kNotComputed)
    return known == kWide;
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  // A failed query is not recorded: the next call asks again.
  if (!GetVersionExA(&info)) return false;
  const bool wide = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  wideFileApi.store(wide ? kWide : kNarrow, std::memory_order_relaxed);
  return wide;
}

UINT GetNarrowCodePage() {
  if (int64_t known = narrowCodePage.load(std::memory_order_relaxed); known >= 0)
    return static_cast<UINT>(known);
  char text[10] = {};
  UINT codePage = 0;
  const int length =
      GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, text, sizeof text);
  // At most nine digits fit, so the number cannot overflow; anything but
  // digits is no answer, which leaves CP_ACP.
  for (int i = 0; i < length && text[i] != '\0'; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      codePage = 0;
      break;
    }
    codePage = codePage * 10 + static_cast<UINT>(text[i] - '0');
  }
  narrowCodePage.store(codePage, std::memory_order_relaxed);
  return codePage;
}

void ForgetFileApiChoice() {
  wideFileApi.store(kNotComputed, std::memory_order_relaxed);
  narrowCodePage.store(-1, std::memory_order_relaxed);
}

}  // namespace unpack7z
