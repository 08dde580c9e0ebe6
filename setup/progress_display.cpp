#include "progress_display.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

namespace unpack7z_tool {
namespace {

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  else if (bytes < 1024ull * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", value / (1024.0 * 1024 * 1024));
  return text;
}

std::string FormatDuration(double seconds) {
  char text[32];
  const long total = static_cast<long>(seconds + 0.5);
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace

std::string FormatByteCount(uint64_t bytes) { return FormatBytes(bytes); }

FolderProgress::FolderProgress(std::vector<uint64_t> folderSizes) : sizes_(std::move(folderSizes)) {
  SkipEmptyFolders();
}

void FolderProgress::SkipEmptyFolders() {
  // A folder without bytes sends no report.
  while (current_ < sizes_.size() && sizes_[current_] == 0) ++current_;
}

uint64_t FolderProgress::Report(uint64_t folderCompleted) {
  if (current_ >= sizes_.size()) return finished_;
  const uint64_t size = sizes_[current_];
  const uint64_t done = finished_ + std::min(folderCompleted, size);
  if (folderCompleted >= size) {
    finished_ += size;
    ++current_;
    SkipEmptyFolders();
  }
  return done;
}

void ProgressDisplay::SetTotal(uint64_t total) {
  total_ = total;
  start_ = Clock::now();
}

void ProgressDisplay::BreakLine() {
  if (lineOpen_) std::fputc('\n', stderr);
  lineOpen_ = false;
}

void ProgressDisplay::Finish(bool success) {
  if (success) done_ = total_;
  Show(done_, true);
  BreakLine();
}

void ProgressDisplay::Show(uint64_t done, bool force) {
  done_ = std::min(done, total_);
  if (quiet_ || total_ == 0) return;
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int percent = static_cast<int>(done_ * 100 / total_);
  if (terminal_) {
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    const int filled = static_cast<int>(done_ * kWidth / total_);
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    const double speed = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    std::string eta = "--:--";
    if (speed > 0 && done_ < total_) eta = FormatDuration(static_cast<double>(total_ - done_) / speed);
    if (done_ >= total_) eta = FormatDuration(elapsed);
    std::fprintf(stderr, "\r[%s] %3d%%  %s / %s  %s/s  %s %s   ", bar, percent,
                 FormatBytes(done_).c_str(), FormatBytes(total_).c_str(),
                 FormatBytes(static_cast<uint64_t>(speed)).c_str(),
                 done_ >= total_ ? "in" : "left", eta.c_str());
    std::fflush(stderr);
    lineOpen_ = true;
  } else {
    // Plain lines at every quarter.
    const int quarter = percent / 25;
    if (quarter <= lastQuarter_ && !(force && percent == 100 && lastQuarter_ < 4)) return;
    lastQuarter_ = quarter;
    std::fprintf(stderr, "%d%%  %s of %s\n", percent, FormatBytes(done_).c_str(),
                 FormatBytes(total_).c_str());
  }
}

}  // namespace unpack7z_tool
