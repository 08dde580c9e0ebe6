// The installing part of the setup program, shared by its window, its
// silent mode and the Linux console build: it reads the configuration from
// the program's own file, then hands that file to the library through its
// four functions, as any host does, and turns the results into exit codes
// and messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "setup_config.h"

namespace unpack7z_setup {

#ifdef _WIN32
using NativeString = std::wstring;  // paths as the wide file functions take them
#else
using NativeString = std::string;   // UTF-8
#endif

// Exit codes, as the unpack7z command gives them.
enum ExitCode : int {
  kExitDone = 0,
  kExitNoArchive = 1,
  kExitHeader = 2,  // also: no configuration, or a damaged one
  kExitFailed = 3,
  kExitCancelled = 5,
  kExitUsage = 64,
  kExitCannotCreate = 73,
};

// What the window or the console does with an installation's events.
class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  // On the installing thread: the bytes the files will take, once.
  virtual void Started(uint64_t total) = 0;
  // On the installing thread: bytes done of the whole archive.
  virtual void Progress(uint64_t done) = 0;
  // On any thread: true to stop.
  virtual bool CancelRequested() = 0;
  // On a decoding thread: the destination has `freeBytes` left, too few for
  // a file of `fileSize`. True writes it anyway.
  virtual bool ConfirmLowSpace(uint64_t fileSize, uint64_t freeBytes) = 0;
};

class SetupPackage {
 public:
  SetupPackage();
  ~SetupPackage();

  // Opens this program's own file, reads its configuration and checks that
  // the archive behind it is whole (a cut download is named here, before
  // anything is shown or created). On failure returns false with the exit
  // code and a message.
  bool Open(int* exitCode, std::string* message);
  const SetupConfig& Config() const { return config_; }

  // The bytes the files will take (the library's GetTotalFilesSize), or
  // false when the archive cannot be read. After Open.
  bool TotalSize(uint64_t* bytes);

  // Installs into `destination`, created with its parents when missing.
  // Returns the exit code; for anything but kExitDone, *message says why
  // (UTF-8, one sentence without a final newline): the item and the
  // system's reason, and what became of the folder. A failed or cancelled
  // install into a folder that did not exist removes what it made; into an
  // existing one it removes nothing and names the file left incomplete.
  int Install(const NativeString& destination, InstallObserver& observer, std::string* message);

  // Where Install writes a line for the destination, each item written and
  // its outcome (/LOG=); none by default. Called on the installing thread.
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // After a failed Install: whether running it again may succeed (a file
  // was in use by another program), so the window can offer Retry.
  bool RetryMayHelp() const { return retryMayHelp_; }

 private:
  class File;
  std::unique_ptr<File> file_;
  SetupConfig config_;
  uint64_t archiveOffset_ = 0;
  bool retryMayHelp_ = false;
  std::function<void(const std::string&)> log_;
};

// The destination as typed or configured, made into the folder to install
// into: %VARIABLES% expanded (one that is not set is an error), and the
// path absolute: a drive and a folder, or \\server\share and a folder; a
// drive's or a share's root is refused. `.` and `..` are resolved. False
// with *message saying why it cannot be used; nothing is created.
bool ResolveDestination(const NativeString& typed, NativeString* resolved, std::string* message);

// Free bytes for this user on the volume that holds `path`, or that will
// hold it once created (the nearest existing parent is asked).
bool FreeSpaceFor(const NativeString& path, uint64_t* bytes);

// Creates `path` with every missing parent, as mkdir -p.
bool MakeDirectories(const NativeString& path);

// UTF-8 <-> the native form (identity on POSIX).
std::string ToUtf8(const NativeString& text);
NativeString FromUtf8(const std::string& text);

// "12.3 MB"-style sizes for the window and the messages.
std::string FormatSize(uint64_t bytes);

}  // namespace unpack7z_setup
