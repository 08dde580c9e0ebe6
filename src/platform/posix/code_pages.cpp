// Code pages of the stand-in. The narrow encoding of a POSIX system is
// UTF-8, so CP_ACP and CP_OEMCP both mean CP_UTF8 unless a test chooses
// Windows-1252 or a sliver of 932 (Shift JIS), the legacy code pages the
// stand-in knows. Conversions
// follow the Windows contract: length -1 takes the terminator along, an
// output size of 0 asks for the size needed, and an output that is too
// small fails with ERROR_INSUFFICIENT_BUFFER without writing past it.
#include <cstdio>
#include <cstring>

#include "posix_internal.h"

namespace unpack7z::posix {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves
// unassigned map to the C1 control of the same value, as on Windows.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool Cp1252FromCodePoint(char32_t c, unsigned char* byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *byte = static_cast<unsigned char>(c);
    return true;
  }
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) {
      *byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

bool IsSupported(UINT codePage) {
  return codePage == CP_UTF8 || codePage == 1252 || codePage == 932;
}

// Counts what is produced and stores what fits.
template <typename T>
struct Sink {
  T* Out;
  size_t Capacity;
  size_t Count = 0;
  void Put(T value) {
    if (Count < Capacity) Out[Count] = value;
    ++Count;
  }
};

// Code page 932: ASCII, the half-width katakana 0xA1..0xDF, and these
// double-byte characters, enough for paths whose trail bytes are 0x5C (a
// backslash when read byte by byte). An unknown pair reads as U+30FB, as
// Windows reads it.
struct Cp932Pair {
  char16_t Unicode;
  uint16_t Bytes;
};
constexpr Cp932Pair kCp932Pairs[] = {
    {0x30BD, 0x835C},  // katakana so
    {0x30D5, 0x8374},  // katakana fu
    {0x30C8, 0x8367},  // katakana to
    {0x8868, 0x955C},  // hyou, "table"
    {0x80FD, 0x945C},  // nou, "ability"
    {0x65E5, 0x93FA},  // nichi, "day"
    {0x672C, 0x967B},  // hon, "book"
};
constexpr char16_t kCp932Unknown = 0x30FB;

bool IsCp932Lead(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Appends the 932 form of a code point; false when it has none.
bool PutCp932(Sink<char>& sink, char32_t c) {
  if (c < 0x80) {
    sink.Put(static_cast<char>(c));
    return true;
  }
  if (c >= 0xFF61 && c <= 0xFF9F) {
    sink.Put(static_cast<char>(c - 0xFF61 + 0xA1));
    return true;
  }
  for (const Cp932Pair& pair : kCp932Pairs) {
    if (pair.Unicode != c) continue;
    sink.Put(static_cast<char>(pair.Bytes >> 8));
    sink.Put(static_cast<char>(pair.Bytes & 0xFF));
    return true;
  }
  return false;
}

// Reads one 932 character; *valid false for a lone lead byte or an unknown
// pair.
char16_t NextCp932(const unsigned char* text, size_t length, size_t* i, bool* valid) {
  const unsigned char byte = text[(*i)++];
  *valid = true;
  if (byte < 0x80) return byte;
  if (byte >= 0xA1 && byte <= 0xDF) return static_cast<char16_t>(0xFF61 + byte - 0xA1);
  if (!IsCp932Lead(byte) || *i >= length) {
    *valid = false;
    return kCp932Unknown;
  }
  const uint16_t bytes = static_cast<uint16_t>(byte << 8 | text[(*i)++]);
  for (const Cp932Pair& pair : kCp932Pairs)
    if (pair.Bytes == bytes) return pair.Unicode;
  *valid = false;
  return kCp932Unknown;
}

// Reads one code point from UTF-16; an unpaired surrogate gives U+FFFD and
// *valid false.
char32_t NextUtf16(const char16_t* text, size_t length, size_t* i, bool* valid) {
  char32_t unit = text[(*i)++];
  *valid = true;
  if (unit >= 0xD800 && unit <= 0xDBFF && *i < length && text[*i] >= 0xDC00 &&
      text[*i] <= 0xDFFF) {
    char32_t low = text[(*i)++];
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    *valid = false;
    return kReplacement;
  }
  return unit;
}

// Reads one code point from UTF-8; an ill-formed sequence gives U+FFFD for
// its maximal valid prefix and *valid false.
char32_t NextUtf8(const unsigned char* text, size_t length, size_t* i, bool* valid) {
  unsigned char lead = text[(*i)++];
  *valid = true;
  if (lead < 0x80) return lead;
  unsigned extra;
  char32_t c;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *valid = false;
    return kReplacement;
  }
  for (unsigned k = 0; k < extra; ++k) {
    if (*i >= length) {
      *valid = false;
      return kReplacement;
    }
    unsigned char byte = text[*i];
    unsigned char min = k == 0 ? low : 0x80, max = k == 0 ? high : 0xBF;
    if (byte < min || byte > max) {
      *valid = false;
      return kReplacement;
    }
    c = (c << 6) | (byte & 0x3F);
    ++*i;
  }
  return c;
}

void PutUtf8(Sink<char>& sink, char32_t c) {
  if (c < 0x80) {
    sink.Put(static_cast<char>(c));
  } else if (c < 0x800) {
    sink.Put(static_cast<char>(0xC0 | (c >> 6)));
    sink.Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    sink.Put(static_cast<char>(0xE0 | (c >> 12)));
    sink.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    sink.Put(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    sink.Put(static_cast<char>(0xF0 | (c >> 18)));
    sink.Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    sink.Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    sink.Put(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void PutUtf16(Sink<WCHAR>& sink, char32_t c) {
  if (c < 0x10000) {
    sink.Put(static_cast<WCHAR>(c));
  } else {
    c -= 0x10000;
    sink.Put(static_cast<WCHAR>(0xD800 + (c >> 10)));
    sink.Put(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
  }
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// The common tail: a size query, a buffer that is too small, or success.
int Finish(size_t count, int outSize) {
  if (count > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (outSize != 0 && count > static_cast<size_t>(outSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(count);
}

}  // namespace

UINT ResolveCodePage(UINT codePage) {
  if (codePage == CP_ACP) return TheControls().AnsiCodePage.load();
  if (codePage == CP_OEMCP) return TheControls().OemCodePage.load();
  return codePage;
}

UINT FileApiCodePage() { return ResolveCodePage(AreFileApisANSI() ? CP_ACP : CP_OEMCP); }

}  // namespace unpack7z::posix

using namespace unpack7z::posix;

BOOL AreFileApisANSI() { return TheControls().FileApisAnsi.load() ? TRUE : FALSE; }

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
  return ResolveCodePage(codePage) == 932 && IsCp932Lead(byte) ? TRUE : FALSE;
}

int GetLocaleInfoA(LCID, LCTYPE type, LPSTR data, int size) {
  const auto& controls = TheControls();
  if (size < 0 || (size > 0 && data == nullptr) || controls.LocaleQueryFails.load())
    return Fail(ERROR_INVALID_PARAMETER);
  UINT codePage;
  if (type == LOCALE_IDEFAULTANSICODEPAGE)
    codePage = controls.AnsiCodePage.load();
  else if (type == LOCALE_IDEFAULTCODEPAGE)
    codePage = controls.OemCodePage.load();
  else
    return Fail(ERROR_INVALID_FLAGS);
  char text[16];
  int length = std::snprintf(text, sizeof text, "%u", codePage);
  int needed = length + 1;
  if (size == 0) return needed;
  if (size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(data, text, static_cast<size_t>(needed));
  return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (wide == nullptr || wideLength == 0 || wideLength < -1 || narrowSize < 0 ||
      (narrowSize > 0 && narrow == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  UINT cp = ResolveCodePage(codePage);
  if (!IsSupported(cp)) return Fail(ERROR_INVALID_PARAMETER);
  size_t length = 0;
  if (wideLength == -1) {
    while (wide[length] != 0) ++length;
    ++length;
  } else {
    length = static_cast<size_t>(wideLength);
  }
  Sink<char> sink{narrow, static_cast<size_t>(narrowSize)};
  if (cp == CP_UTF8) {
    if (defaultChar != nullptr || usedDefaultChar != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
    for (size_t i = 0; i < length;) {
      bool valid;
      char32_t c = NextUtf16(wide, length, &i, &valid);
      if (!valid && (flags & WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      PutUtf8(sink, c);
    }
  } else {
    const char fallback = defaultChar != nullptr ? *defaultChar : '?';
    bool usedDefault = false;
    for (size_t i = 0; i < length;) {
      bool valid;
      char32_t c = NextUtf16(wide, length, &i, &valid);
      unsigned char byte;
      if (cp == 932) {
        if (!valid || !PutCp932(sink, c)) {
          usedDefault = true;
          sink.Put(fallback);
        }
      } else if (valid && Cp1252FromCodePoint(c, &byte)) {
        sink.Put(static_cast<char>(byte));
      } else {
        usedDefault = true;
        sink.Put(fallback);
      }
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  }
  return Finish(sink.Count, narrowSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowLength, LPWSTR wide,
                        int wideSize) {
  if (narrow == nullptr || narrowLength == 0 || narrowLength < -1 || wideSize < 0 ||
      (wideSize > 0 && wide == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  UINT cp = ResolveCodePage(codePage);
  if (!IsSupported(cp)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  size_t length =
      narrowLength == -1 ? std::strlen(narrow) + 1 : static_cast<size_t>(narrowLength);
  const auto* bytes = reinterpret_cast<const unsigned char*>(narrow);
  Sink<WCHAR> sink{wide, static_cast<size_t>(wideSize)};
  for (size_t i = 0; i < length;) {
    if (cp == CP_UTF8) {
      bool valid;
      char32_t c = NextUtf8(bytes, length, &i, &valid);
      if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      PutUtf16(sink, c);
    } else if (cp == 932) {
      bool valid;
      const char16_t c = NextCp932(bytes, length, &i, &valid);
      if (!valid && (flags & MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      sink.Put(c);
    } else {
      unsigned char byte = bytes[i++];
      sink.Put(byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : static_cast<WCHAR>(byte));
    }
  }
  return Finish(sink.Count, wideSize);
}
