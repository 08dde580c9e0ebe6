#include "setup_payload_check.h"

#include <algorithm>
#include <unordered_map>

#include "host_files.h"
#include "setup_destination.h"
#include "windows_names.h"

namespace unpack7z_tool {
namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The non-empty components of a path, split at either separator.
std::vector<std::u16string_view> Components(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    if (i > start) parts.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

std::u16string Join(const std::vector<std::u16string_view>& parts, char16_t separator) {
  std::u16string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::u16string WithoutSpaces(std::u16string text) {
  text.erase(std::remove(text.begin(), text.end(), u' '), text.end());
  return text;
}

std::u16string LastComponent(std::u16string_view folded) {
  return std::u16string(folded.substr(folded.find_last_of(u'/') + 1));
}

// A file the author may have meant by `wanted` (folded, '/'-joined): the
// same path but for spaces, else the same file name in another folder.
const PayloadItem* NearestFile(const std::vector<PayloadItem>& items,
                               const std::u16string& wanted) {
  const PayloadItem* sameName = nullptr;
  for (const PayloadItem& item : items) {
    if (item.IsDirectory) continue;
    const std::u16string folded = FoldCase(Join(Components(item.Name), u'/'));
    if (WithoutSpaces(folded) == WithoutSpaces(wanted)) return &item;
    if (!sameName && LastComponent(folded) == LastComponent(wanted)) sameName = &item;
  }
  return sameName;
}

}  // namespace

std::vector<PayloadItem> PayloadItems(const unpack7z::ArchiveDatabase& database) {
  std::vector<PayloadItem> items;
  items.reserve(database.Items.size());
  for (const auto& item : database.Items)
    if (!item.IsAnti) items.push_back({item.Name.ToString(), item.IsDirectory});
  return items;
}

std::vector<RefusedName> RefusedNames(const std::vector<PayloadItem>& items) {
  std::vector<RefusedName> refused;
  for (const PayloadItem& item : items) {
    const auto parts = Components(item.Name);
    if (parts.empty() && !item.IsDirectory) {
      refused.push_back({item.Name, "a file without a name"});
      continue;
    }
    for (std::u16string_view part : parts)
      if (std::string reason = ComponentProblem(part); !reason.empty()) {
        refused.push_back({item.Name, reason});
        break;
      }
  }
  return refused;
}

ItemPathLengths PathLengths(const PayloadItem& item) {
  if (item.IsDirectory) return {0, item.Name.size()};
  size_t parent = item.Name.size();
  while (parent > 0 && !IsSeparator(item.Name[parent - 1])) --parent;
  return {item.Name.size(), parent > 0 ? parent - 1 : 0};
}

PathBudget BudgetBelow(size_t destinationLength, bool endsWithSeparator) {
  const size_t used = destinationLength + (endsWithSeparator ? 0 : 1);
  const auto left = [used](size_t limit) { return limit > used ? limit - used : 0; };
  return {left(kFilePathLimit), left(kFolderPathLimit)};
}

BudgetReport CheckBudget(const std::vector<PayloadItem>& items, const PathBudget& budget) {
  BudgetReport report;
  // How far past the budget an item goes (negative: within it), per kind.
  long worst = 0;
  for (const PayloadItem& item : items) {
    const ItemPathLengths lengths = PathLengths(item);
    const long fileExcess = static_cast<long>(lengths.File) - static_cast<long>(budget.File);
    const long folderExcess =
        lengths.Folder ? static_cast<long>(lengths.Folder) - static_cast<long>(budget.Folder)
                       : fileExcess;
    const bool folderWorse = lengths.File == 0 || folderExcess > fileExcess;
    const long excess = folderWorse ? folderExcess : fileExcess;
    if (excess > 0) ++report.OverCount;
    if (!report.Longest || excess > worst) {
      worst = excess;
      report.Longest = &item;
      report.LongestIsFolder = folderWorse;
      report.LongestLength = folderWorse ? lengths.Folder : lengths.File;
    }
  }
  return report;
}

std::vector<std::pair<std::u16string, std::u16string>> CaseCollisions(
    const std::vector<PayloadItem>& items) {
  std::vector<std::pair<std::u16string, std::u16string>> collisions;
  // Folded path -> first spelling seen; every folder on an item's path
  // counts, since items under "Bin/" and "bin/" land in one folder.
  std::unordered_map<std::u16string, std::u16string> seen;
  std::unordered_map<std::u16string, bool> reported;
  for (const PayloadItem& item : items) {
    const auto parts = Components(item.Name);
    std::vector<std::u16string_view> prefix;
    for (std::u16string_view part : parts) {
      prefix.push_back(part);
      const std::u16string spelled = Join(prefix, u'/');
      const std::u16string folded = FoldCase(spelled);
      const auto [at, inserted] = seen.emplace(folded, spelled);
      if (!inserted && at->second != spelled && !reported[folded]) {
        reported[folded] = true;
        collisions.emplace_back(at->second, spelled);
      }
    }
  }
  return collisions;
}

bool FindRunItem(const std::vector<PayloadItem>& items, const std::string& run, char separator,
                 std::string* stored, std::string* reason) {
  std::u16string wide;
  if (!Utf16FromUtf8(run, &wide)) {
    *reason = "it is not UTF-8";
    return false;
  }
  if (wide.empty() || IsSeparator(wide[0]) || wide.find(u':') != std::u16string::npos) {
    *reason = "it is not a path relative to the destination";
    return false;
  }
  // Windows resolves "." and ".." in the joined path before it opens it.
  std::vector<std::u16string_view> resolved;
  for (std::u16string_view part : Components(wide)) {
    if (part == u".") continue;
    if (part != u"..") {
      resolved.push_back(part);
      continue;
    }
    if (resolved.empty()) {
      *reason = "it leaves the destination";
      return false;
    }
    resolved.pop_back();
  }
  const std::u16string wanted = FoldCase(Join(resolved, u'/'));
  for (const PayloadItem& item : items) {
    const auto parts = Components(item.Name);
    if (parts.empty() || FoldCase(Join(parts, u'/')) != wanted) continue;
    if (item.IsDirectory) continue;  // a file of the same name may follow
    *stored = Utf8(Join(parts, static_cast<char16_t>(separator)));
    return true;
  }
  // A folder: a directory item, or one on a file's path.
  for (const PayloadItem& item : items) {
    const std::u16string folded = FoldCase(Join(Components(item.Name), u'/'));
    if (folded == wanted || folded.compare(0, wanted.size() + 1, wanted + u'/') == 0) {
      *reason = "it names a folder of the archive, not a file";
      return false;
    }
  }
  *reason = "it names no file of the archive";
  if (const PayloadItem* nearest = NearestFile(items, wanted))
    *reason += " (it holds " + Utf8(u"'" + Join(Components(nearest->Name), u'/') + u"'") + ")";
  return false;
}

}  // namespace unpack7z_tool
