// The checks `--make-setup` runs on an archive's item names, so that it
// never makes a setup program whose install is certain to fail on Windows:
// names Windows or the library refuses, paths too long for the default
// folder, and a program to run that is not in the archive.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/archive_database.h"

namespace unpack7z_tool {

struct PayloadItem {
  std::u16string Name;  // as the archive stores it
  bool IsDirectory = false;
};

// The items the library creates, in archive order (anti-items make nothing).
std::vector<PayloadItem> PayloadItems(const unpack7z::ArchiveDatabase& database);

struct RefusedName {
  std::u16string Name;
  std::string Reason;
};

// Every item that cannot be created below the destination on Windows, with
// the first reason for each; a file whose name names no path (only
// separators, or none) too.
std::vector<RefusedName> RefusedNames(const std::vector<PayloadItem>& items);

// The lengths, in UTF-16 units, that the Windows path limits apply to.
struct ItemPathLengths {
  size_t File = 0;    // the file's whole name (0 for a directory)
  size_t Folder = 0;  // its deepest folder: a directory's name, a file's parent
};
ItemPathLengths PathLengths(const PayloadItem& item);

struct PathBudget {
  size_t File = 0;    // longest item name of a file below the destination
  size_t Folder = 0;  // longest folder path below it
};

// What is left of the limits below a destination of `destinationLength`
// characters (plus the backslash that joins, unless it ends with one).
PathBudget BudgetBelow(size_t destinationLength, bool endsWithSeparator);

struct BudgetReport {
  size_t OverCount = 0;        // items whose path passes the budget
  const PayloadItem* Longest = nullptr;  // the item that passes it by most (or the longest)
  size_t LongestLength = 0;    // its length, of the kind that passes most
  bool LongestIsFolder = false;
};
BudgetReport CheckBudget(const std::vector<PayloadItem>& items, const PathBudget& budget);

// Pairs of spellings that differ only in case (two items, or the folders
// on their paths): on Windows they are one file or folder. One pair per
// name that collides.
std::vector<std::pair<std::u16string, std::u16string>> CaseCollisions(
    const std::vector<PayloadItem>& items);

// Finds the file item that `run` names, after joining it to the destination
// the way Windows does: either separator, "." and ".." components resolved,
// names compared without regard to case. On success *stored is the item's
// own path, components joined by `separator`. Otherwise *reason says why:
// it is absolute, leaves the destination, names a folder, or names no item.
bool FindRunItem(const std::vector<PayloadItem>& items, const std::string& run, char separator,
                 std::string* stored, std::string* reason);

}  // namespace unpack7z_tool
