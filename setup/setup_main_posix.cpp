// The setup program's Linux console build: the same stub as the Windows
// one, without the window. It installs silently into the folder given with
// --dest and shows the unpack7z command's progress line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "progress_display.h"
#include "setup_install.h"

using namespace unpack7z_setup;

namespace {

const char kUsage[] =
    "usage: %s --dest DIR [--yes] [--quiet]\n"
    "Installs %s into DIR (a full path), which is created with its parents when missing.\n"
    "  --dest DIR  where to install\n"
    "  --yes       when disk space runs short, write anyway (else stop)\n"
    "  --quiet     print nothing but errors\n"
    "exit codes: 0 done, 1 no archive, 2 archive or configuration not readable,\n"
    "            3 installation failed, 5 cancelled, 64 bad arguments,\n"
    "            73 DIR cannot be created\n";

// Signal handler and installation meet only in this flag: the handler sets it and returns, and
// CancelRequested hands it to whichever thread asks next.
std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted = true; }

class ConsoleObserver final : public InstallObserver {
 public:
  // The display is told whether standard error is a terminal, because that stream may just as well
  // be a pipe or a file.
  ConsoleObserver(bool quiet, bool yes)
      : display_(quiet, isatty(STDERR_FILENO) != 0), yes_(yes) {}
  void Started(uint64_t total) override { display_.SetTotal(total); }
  void Progress(uint64_t done) override { display_.Show(done); }
  bool CancelRequested() override { return g_interrupted; }
  // There is no prompt here: the answer was fixed by --yes before the installation began. The
  // progress line is broken first so that the message does not run into it, and the message
  // appears even with --quiet.
  bool ConfirmLowSpace(uint64_t fileSize, uint64_t freeBytes) override {
    display_.BreakLine();
    std::fprintf(stderr, "setup: not enough free space for a file of %s (%s free); %s\n",
                 FormatSize(fileSize).c_str(), FormatSize(freeBytes).c_str(),
                 yes_ ? "writing it anyway (--yes)" : "stopping (--yes writes it anyway)");
    return yes_;
  }
  unpack7z_tool::ProgressDisplay& Display() { return display_; }

 private:
  unpack7z_tool::ProgressDisplay display_;
  bool yes_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* destination = nullptr;
  bool yes = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dest") == 0 && i + 1 < argc) {
      destination = argv[++i];
    } else if (std::strcmp(argv[i], "--yes") == 0) {
      yes = true;
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      SetupPackage package;
      int code;
      std::string message;
      const std::string title = package.Open(&code, &message) ? package.Config().Title : "the archive";
      std::printf(kUsage, argv[0], title.c_str());
      return kExitDone;
    } else {
      std::fprintf(stderr, "setup: unknown argument '%s'; try --help\n", argv[i]);
      return kExitUsage;
    }
  }
  SetupPackage package;
  int exitCode = kExitDone;
  std::string message;
  if (!package.Open(&exitCode, &message)) {
    std::fprintf(stderr, "setup: %s\n", message.c_str());
    return exitCode;
  }
  if (!destination || !*destination) {
    std::fprintf(stderr, "setup: missing --dest DIR (the Windows build's default is %s)\n",
                 package.Config().Directory.c_str());
    return kExitUsage;
  }
  std::string resolved;
  if (!ResolveDestination(destination, &resolved, &message)) {
    std::fprintf(stderr, "setup: %s\n", message.c_str());
    return kExitUsage;
  }
  destination = resolved.c_str();
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (!quiet) std::fprintf(stderr, "%s: installing into %s\n", package.Config().Title.c_str(), destination);
  ConsoleObserver observer(quiet, yes);
  exitCode = package.Install(destination, observer, &message);
  observer.Display().Finish(exitCode == kExitDone);
  if (exitCode != kExitDone) {
    std::fprintf(stderr, "setup: %s\n", message.c_str());
    return exitCode;
  }
  if (!quiet) {
    std::fprintf(stderr, "%s is installed in %s\n", package.Config().Title.c_str(), destination);
    const SetupConfig& config = package.Config();
    if (!config.Run.empty())
      std::fprintf(stderr, "to start it: %s/%s%s%s\n", destination, config.Run.c_str(),
                   config.Arguments.empty() ? "" : " ", config.Arguments.c_str());
  }
  return kExitDone;
}
