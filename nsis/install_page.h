// The installer's install-files page as the plugin drives it: its progress
// bar, the line above it, and its Cancel button. Every call is made from
// the thread that called the plugin, which is the one NSIS itself updates
// the page from; the extraction's own threads never touch a window.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace unpack7z_nsis {

class InstallPage {
 public:
  // `parent` is the installer's window (null in a silent installer).
  // `showText` is false when the script turned the details line off
  // (SetDetailsPrint listonly or none).
  InstallPage(HWND parent, bool showText);
  ~InstallPage();
  InstallPage(const InstallPage&) = delete;
  InstallPage& operator=(const InstallPage&) = delete;

  // Whether the page with its bar is showing at all.
  bool Visible() const { return bar_ != nullptr; }
  // Moves the bar to done/total and shows "Extract: ITEM... NN%".
  void Show(uint64_t done, uint64_t total, const std::wstring& item);
  // Set once the user pressed Cancel (only while the script enabled it).
  const std::atomic<bool>& CancelRequested() const;

 private:
  HWND parent_ = nullptr;
  HWND bar_ = nullptr;
  HWND text_ = nullptr;
  int barMaximum_ = 0;
  int lastPosition_ = -1;
  std::wstring lastText_;
  bool watchingCancel_ = false;
};

// The page's window title, for the plugin's own message boxes.
std::wstring WindowTitle(HWND window);

}  // namespace unpack7z_nsis
