/*
 * Judges names by Windows rules on any host and converts and folds them for comparison.
 * FolderNameProblem adds whole-name checks around ComponentProblem, which tests characters first
 * and device names last; both return the first reason found as text, and an empty string means no
 * objection. FoldCase and Utf16FromUtf8 stand apart from these checks and work on UTF-16 units.
 * The one state kept between calls is FoldCase's locale outside Windows.
 */
#include "windows_names.h"

#include "host_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace unpack7z_tool {
namespace {

// Whether `text` begins with `word` (lower-case ASCII) in either case;
// setting 0x20 folds ASCII letters and keeps '$' and digits.
bool StartsWithWord(std::u16string_view text, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i)
    if (i >= text.size() || (text[i] | 0x20) != word[i]) return false;
  return true;
}

// Windows opens these as devices in every folder and with any extension;
// the base name is what precedes the first '.', without trailing spaces.
bool IsDeviceName(std::u16string_view component) {
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  // The length test turns the prefix match into a whole-word match: "CON .txt" is cut to "CON" and
  // matches, while "console" does not.
  const auto is = [&base](const char* word) {
    return base.size() == std::char_traits<char>::length(word) && StartsWithWord(base, word);
  };
  if (is("con") || is("prn") || is("aux") || is("nul") || is("conin$") || is("conout$"))
    return true;
  // Exactly four units are needed, so "com1.log" goes on to the digit test but "com10" is an
  // ordinary name.
  if (base.size() != 4 || !(StartsWithWord(base, "com") || StartsWithWord(base, "lpt")))
    return false;
  const char16_t digit = base[3];
  // Superscript one, two and three count as digits here too.
  return (digit >= u'0' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

std::string Quoted(std::u16string_view text) {
  std::string quoted(1, '\'');
  quoted += Utf8(std::u16string(text));
  quoted += '\'';
  return quoted;
}
std::string Quoted(char16_t c) { return Quoted(std::u16string_view(&c, 1)); }

}  // namespace

// Separators and a trailing dot or space pass here; FolderNameProblem is the one that rejects
// them.
std::string ComponentProblem(std::u16string_view component) {
  if (component == u"..") return "'..' would leave the destination";
  for (char16_t c : component) {
    if (c == u':') return "a colon names a drive or a data stream on Windows";
    if (c < 0x20) return "a control character, which Windows does not allow in names";
    if (std::u16string_view(u"<>\"|?*").find(c) != std::u16string_view::npos)
      return Quoted(c) + " is not allowed in names on Windows";
  }
  if (IsDeviceName(component))
    return Quoted(component) + " names a device on Windows";
  return "";
}

std::string FolderNameProblem(std::u16string_view name) {
  if (name.empty()) return "it is empty";
  for (char16_t c : name)
    if (c == u'/' || c == u'\\') return Quoted(c) + " would make it a path of folders";
  if (std::string problem = ComponentProblem(name); !problem.empty()) return problem;
  // back() needs a non-empty name, which the first check ensures. A lone "." gets past
  // ComponentProblem and is caught here.
  if (name.back() == u'.' || name.back() == u' ')
    return "Windows drops a name's last " + std::string(name.back() == u'.' ? "dot" : "space");
  return "";
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string folded(text);
#ifdef _WIN32
  if (!folded.empty())
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<LPCWSTR>(text.data()),
                 static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(folded.data()),
                 static_cast<int>(folded.size()));
#else
  // Unicode's simple upper-case mapping, which C.UTF-8 carries; made once.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (char16_t& c : folded) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // NTFS maps no character outside the BMP
    // Without the locale only a to z are folded, so "é" and "É" stay different.
    if (c < 0x80 || !unicode) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
      continue;
    }
    const wint_t upper = towupper_l(static_cast<wint_t>(c), unicode);
    // A result too large for one unit is dropped and the character kept, so the length never
    // changes.
    if (upper <= 0xFFFF) c = static_cast<char16_t>(upper);
  }
#endif
  return folded;
}

// On failure `out` keeps the units decoded before the bad sequence.
bool Utf16FromUtf8(std::string_view text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Length 0 marks a stray trail byte or 0xC0 and 0xC1, which could only begin overlong forms.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return false;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto trail = static_cast<unsigned char>(text[i + k]);
      if ((trail & 0xC0) != 0x80) return false;
      code = code << 6 | (trail & 0x3F);
    }
    // Indexed by length, the smallest code that needs that many bytes; E0 80 80 decodes to 0,
    // below 0x800, and is refused.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    if (code >= 0x10000) {
      // U+1F600 becomes 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
      // DE00.
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return true;
}

}  // namespace unpack7z_tool
