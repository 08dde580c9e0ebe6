// Running an author's installer from a temporary folder: the setup program
// unpacks its archive into a fresh private folder, starts the program its
// configuration names there, waits for it, passes its exit code on and
// deletes the folder. This header holds the parts that are the same on
// every system: which programs may be named, and how their command line is
// made. The folder and the process are in temp_run_win32.cpp.
#pragma once

#include <string>
#include <vector>

namespace unpack7z_setup {

// What a "run from the temporary folder" program names.
enum class TempProgramKind {
  ArchiveItem,    // a file of the archive, run from the temporary folder
  SystemProgram,  // a bare name such as msiexec.exe, run from the system folder
  Refused,        // anything else: a path that is not an item, or leaves the folder
};

// `program` as given to --make-setup; `isArchiveItem` tells whether it
// names a file item of the archive (after '\' became '/'). An item wins
// over a system program of the same name.
TempProgramKind ClassifyTempProgram(const std::string& program, bool isArchiveItem);

// `arguments` with "{tmp}" replaced by the temporary folder and "{src}" by
// the setup program's own folder, as they stand: an author who expects
// spaces in them quotes the placeholder ("{tmp}\app.msi" in quotes).
// Other braces are kept.
template <class String>
String ExpandPlaceholders(const String& arguments, const String& temporaryFolder,
                          const String& sourceFolder) {
  String out;
  for (size_t i = 0; i < arguments.size();) {
    auto startsHere = [&](const char* name) {
      for (size_t k = 0; name[k]; ++k)
        if (i + k >= arguments.size() || arguments[i + k] != static_cast<typename String::value_type>(name[k]))
          return false;
      return true;
    };
    if (startsHere("{tmp}")) {
      out += temporaryFolder;
      i += 5;
    } else if (startsHere("{src}")) {
      out += sourceFolder;
      i += 5;
    } else {
      out += arguments[i++];
    }
  }
  return out;
}

// The words of a Windows command line after the program's own name, each
// exactly as written (quotes kept), so that a word can be handed on to
// another program unchanged. A word ends at a space or tab outside quotes.
template <class String>
std::vector<String> SplitCommandLineWords(const String& line) {
  using Char = typename String::value_type;
  std::vector<String> words;
  size_t i = 0;
  // The program's own name ends at the first space, or at its closing quote.
  if (i < line.size() && line[i] == Char('"')) {
    for (++i; i < line.size() && line[i] != Char('"'); ++i) {
    }
    if (i < line.size()) ++i;
  }
  while (i < line.size() && line[i] != Char(' ') && line[i] != Char('\t')) ++i;
  for (;;) {
    while (i < line.size() && (line[i] == Char(' ') || line[i] == Char('\t'))) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != Char(' ') && line[i] != Char('\t'))); ++i) {
      if (line[i] == Char('"')) quoted = !quoted;
    }
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace unpack7z_setup
