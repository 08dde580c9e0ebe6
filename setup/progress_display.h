// Progress as the user sees it: a redrawn bar on a terminal, a line at
// every quarter otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace unpack7z_tool {

// "12.3 MiB"
std::string FormatByteCount(uint64_t bytes);

// Turns the library's reports, which count each folder's unpacked bytes
// from zero, into bytes done of the whole archive. The folders' sizes come
// from the header, in decoding order; a report equal to the current
// folder's size is that folder's last, and the next report belongs to the
// next folder with bytes.
class FolderProgress {
 public:
  explicit FolderProgress(std::vector<uint64_t> folderSizes);
  // Bytes done of the whole archive after this report.
  uint64_t Report(uint64_t folderCompleted);
  // Position in decoding order of the folder being decoded (the one whose
  // last report has not come yet); the folder count once all are done.
  size_t CurrentFolder() const { return current_; }

 private:
  void SkipEmptyFolders();

  std::vector<uint64_t> sizes_;
  size_t current_ = 0;
  uint64_t finished_ = 0;  // bytes of the folders before the current one
};

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}

  void SetTotal(uint64_t total);
  void Show(uint64_t done, bool force = false);
  void Finish(bool success);
  // Ends a bar drawn on the terminal with a newline, so that a message can
  // follow on a line of its own; does nothing otherwise.
  void BreakLine();

 private:
  bool quiet_;
  bool terminal_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
  bool lineOpen_ = false;
  int lastQuarter_ = 0;
};

}  // namespace unpack7z_tool
