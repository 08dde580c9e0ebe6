#include "plugin_text.h"

namespace unpack7z_nsis {
namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

std::wstring Decode(const std::string& text, UINT codePage, DWORD flags) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(codePage, flags, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(),
                      length);
  return out;
}

}  // namespace

std::string Quote(const std::wstring& path) { return "'" + Utf8(path) + "'"; }

std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length)
                                       : L"error " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' ||
                           text.back() == L' '))
    text.pop_back();
  return Utf8(text);
}

std::wstring FromMessage(const std::string& text) {
  std::wstring wide = Decode(text, CP_UTF8, MB_ERR_INVALID_CHARS);
  return wide.empty() && !text.empty() ? Decode(text, CP_ACP, 0) : wide;
}

std::string ReplaceNarrowPath(std::string text, const std::string& narrow,
                              const std::wstring& path) {
  if (narrow.empty()) return text;
  const std::string spelled = Utf8(path);
  for (size_t at = text.find(narrow); at != std::string::npos;
       at = text.find(narrow, at + spelled.size()))
    text.replace(at, narrow.size(), spelled);
  return text;
}

}  // namespace unpack7z_nsis
