#include "make_setup.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive_view.h"
#include "host_files.h"
#include "method_names.h"
#include "pe_resources.h"
#include "progress_display.h"
#include "read_only_file.h"
#include "setup_config.h"
#include "setup_branding.h"
#include "temp_run.h"
#include "setup_destination.h"
#include "setup_manifest.h"
#include "setup_payload_check.h"
#include "windows_names.h"

namespace unpack7z_tool {

namespace {

const char kMakeSetupUsage[] =
    "       unpack7z --make-setup OUT.exe --title T [--text X] [--scope user|machine]\n"
    "                [--folder NAME] [--dir D] [--run PROGRAM [ARGS]] [--stub STUB.exe]\n"
    "                [--run-temp PROGRAM [ARGS]] [--icon FILE.ico] [--version 1.2.3.4]\n"
    "                [--company X] [--copyright X] [--description X] PAYLOAD.7z\n";

constexpr int kExitNotArchive = 1;
constexpr int kExitHeader = 2;
constexpr int kExitUnsupported = 3;
constexpr int kExitItemRefused = 3;
constexpr int kExitUsage = 64;
constexpr int kExitCannotWrite = 73;

// The i686 stub, installed beside the command.
constexpr const char* kDefaultStub = "setup-stub.exe";

// Returns the exit code, so that a caller can report and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "unpack7z: %s\nusage:\n%s", message.c_str(), kMakeSetupUsage);
  return kExitUsage;
}

// Appends to *bytes, so the caller passes an empty string. On failure it may hold the part read so
// far.
bool ReadWholeFile(const std::string& path, std::string* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Whether the library can install the payload: it is a 7z archive from its
// first byte, its header reads, and every folder's methods are ones the
// library decodes. Returns -1 when it can, else the exit code; *out holds
// the archive as read.
int CheckPayload(const std::string& path, uint64_t size, ArchiveView* out) {
  unpack7z_setup::ReadOnlyFile file;
  if (!file.Open(path.c_str())) return Usage("cannot open " + path);
  ArchiveView& view = *out;
  std::string reason;
  switch (ReadArchive(file.Handle(), 0, size, &view, &reason)) {
    case ReadOutcome::NotFound:
      std::fprintf(stderr, "unpack7z: %s is not a 7z archive\n", path.c_str());
      return kExitNotArchive;
    case ReadOutcome::HeaderNotRead:
      std::fprintf(stderr, "unpack7z: the header of %s could not be read: %s\n", path.c_str(),
                   reason.empty() ? "damaged, encrypted or not a 7z archive" : reason.c_str());
      return kExitHeader;
    case ReadOutcome::Read: break;
  }
  if (view.SignaturePosition != 0) {
    std::fprintf(stderr,
                 "unpack7z: %s is not a 7z archive: one begins at byte %" PRIu64
                 " inside it; give the archive itself\n",
                 path.c_str(), view.SignaturePosition);
    return kExitNotArchive;
  }
  const auto& folders = view.Database.Folders;
  for (size_t f = 0; f < folders.size(); ++f)
    for (const auto& coder : folders[f].Coders) {
      if (IsEncryption(coder.Method)) {
        std::fprintf(stderr,
                     "unpack7z: folder %zu of %s is encrypted (7zAES); a setup program cannot "
                     "decrypt it\n",
                     f, path.c_str());
        return kExitUnsupported;
      }
      if (!IsSupported(coder.Method)) {
        std::fprintf(stderr,
                     "unpack7z: folder %zu of %s uses %s, which is not supported; unpack7z reads "
                     "%s\n",
                     f, path.c_str(), MethodName(coder.Method).c_str(),
                     SupportedMethodsText().c_str());
        return kExitUnsupported;
      }
    }
  return -1;
}

std::string DefaultStub(const char* commandPath) {
  std::string directory;
#ifdef _WIN32
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length equal to MAX_PATH means the path was cut off, so it is not used.
  if (length > 0 && length < MAX_PATH) directory.assign(path, length);
  (void)commandPath;
#else
  char path[4096];
  // readlink writes no terminating zero, so the length alone delimits the path. Where it fails,
  // commandPath takes over.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) directory.assign(path, static_cast<size_t>(length));
  else if (commandPath) directory = commandPath;
#endif
  const size_t slash = directory.find_last_of("/\\");
  // The separator is kept: "/usr/bin/unpack7z" gives "/usr/bin/setup-stub.exe". Without one the
  // bare file name remains, which is looked up in the current directory.
  directory = slash == std::string::npos ? "" : directory.substr(0, slash + 1);
  return directory + kDefaultStub;
}

bool WriteOutput(const std::string& path, const std::string& stub, const std::string& block,
                 const std::string& payload) {
  // The temporary file lies beside the target, so the final rename stays on one volume and a
  // failed write does not damage an earlier output.
  const std::string temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(stub.data(), 1, stub.size(), out) == stub.size() &&
            std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
            std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
  // fclose stands first so that it runs even after a failed write. Its result matters, because
  // buffered bytes may reach the disk only now.
  ok = std::fclose(out) == 0 && ok;
#ifdef _WIN32
  ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  // The mode is set before the rename, so the program is already executable when it appears under
  // its final name.
  ok = ok && chmod(temporary.c_str(), 0755) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
#endif
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

std::string Quote(const std::u16string& name) { return "'" + Utf8(name) + "'"; }

// Why the product's folder cannot be named `folder`, in the words of the
// option it came from; empty when it can.
std::string FolderProblem(const std::string& folder, bool fromTitle) {
  std::u16string wide;
  std::string problem = Utf16FromUtf8(folder, &wide) ? FolderNameProblem(wide) : "it is not UTF-8";
  if (problem.empty()) return "";
  if (fromTitle)
    return "the title '" + folder + "' cannot be the name of the folder it installs into: " +
           problem + "; give --folder NAME to name the folder apart from the title";
  return "--folder '" + folder + "' cannot be a folder's name: " + problem;
}

// Items whose names Windows or the library refuses; each is printed.
int RefuseBadNames(const std::vector<PayloadItem>& items) {
  const std::vector<RefusedName> refused = RefusedNames(items);
  if (refused.empty()) return -1;
  constexpr size_t kShown = 20;  // the rest are counted
  for (size_t i = 0; i < refused.size() && i < kShown; ++i)
    std::fprintf(stderr, "unpack7z: item %s cannot be installed on Windows: %s\n",
                 Quote(refused[i].Name).c_str(), refused[i].Reason.c_str());
  if (refused.size() > kShown)
    std::fprintf(stderr, "unpack7z: and %zu more such items\n", refused.size() - kShown);
  std::fprintf(stderr, "unpack7z: %zu item%s cannot be installed; rename %s in the archive\n",
               refused.size(), refused.size() == 1 ? "" : "s", refused.size() == 1 ? "it" : "them");
  return kExitItemRefused;
}

// Items whose paths would pass Windows' limits below the destination, as
// it will be on Windows.
int RefuseLongPaths(const std::vector<PayloadItem>& items, const std::string& directory,
                    bool directoryGiven) {
  const ReckonedDirectory reckoned = ReckonDirectory(directory);
  for (const std::string& variable : reckoned.UnknownVariables)
    std::fprintf(stderr,
                 "unpack7z: warning: --dir names %s, which Windows does not set; the path "
                 "budget counts it as spelled\n",
                 variable.c_str());
  const PathBudget budget = BudgetBelow(reckoned.Length, reckoned.EndsWithSeparator);
  const BudgetReport report = CheckBudget(items, budget);
  if (report.OverCount == 0) return -1;
  std::string shown = " (as " + reckoned.Shown;
  if (reckoned.Shown.find("<user>") != std::string::npos)
    shown += ", <user> a name of " + std::to_string(kReckonedUserNameLength) + " characters";
  shown += ")";
  std::fprintf(stderr,
               "unpack7z: %zu item%s too long for Windows below %s\n"
               "  folder: %s, %zu characters on Windows%s\n"
               "  budget: %zu characters for a file's path in the archive (%zu for the whole "
               "path), %zu for a folder's (%zu)\n"
               "  longest: %s, %zu characters (%s)\n"
               "  shorten the archive's paths, or give a shorter %s\n",
               report.OverCount, report.OverCount == 1 ? " is" : "s are",
               directoryGiven ? "--dir" : "the default folder", directory.c_str(),
               reckoned.Length, shown.c_str(),
               budget.File, kFilePathLimit, budget.Folder, kFolderPathLimit,
               Quote(report.Longest->Name).c_str(), report.LongestLength,
               report.LongestIsFolder ? "a folder's path" : "a file's path",
               directoryGiven ? "--dir" : "--folder");
  return kExitItemRefused;
}

void WarnCaseCollisions(const std::vector<PayloadItem>& items) {
  for (const auto& [first, second] : CaseCollisions(items))
    std::fprintf(stderr,
                 "unpack7z: warning: %s and %s differ only in case; on Windows they are one "
                 "file or folder\n",
                 Quote(first).c_str(), Quote(second).c_str());
}

}  // namespace

bool FindSetupArchive(const char* path, uint64_t* offset) {
  unpack7z_setup::ReadOnlyFile file;
  if (!file.Open(path)) return false;
  unpack7z_setup::SetupConfig config;
  return unpack7z_setup::ReadConfig(file, &config, offset) == unpack7z_setup::ConfigStatus::Found;
}

int MakeSetup(int argc, char** argv, const char* commandPath) {
  unpack7z_setup::SetupConfig config;
  SetupBranding branding;
  std::string output, stubPath, payloadPath, scopeText = "user";
  bool titleGiven = false, folderGiven = false, directoryGiven = false, versionGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() -> std::string { return argv[++i]; };
    if (arg == "--title" && hasValue) {
      config.Title = value();
      titleGiven = true;
    } else if (arg == "--text" && hasValue) {
      config.Text = value();
    } else if (arg == "--scope" && hasValue) {
      scopeText = value();
    } else if (arg == "--folder" && hasValue) {
      config.Folder = value();
      folderGiven = true;
    } else if (arg == "--dir" && hasValue) {
      config.Directory = value();
      directoryGiven = true;
    } else if (arg == "--run" && hasValue) {
      config.Run = value();
      // ARGS, when a word follows that is neither an option nor the payload.
      if (i + 2 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) config.Arguments = value();
    } else if (arg == "--run-temp" && hasValue) {
      config.RunTemp = value();
      if (i + 2 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) config.Arguments = value();
    } else if (arg == "--args" && hasValue) {
      config.Arguments = value();
    } else if (arg == "--stub" && hasValue) {
      stubPath = value();
    } else if (arg == "--icon" && hasValue) {
      branding.IconPath = value();
    } else if (arg == "--version" && hasValue) {
      branding.Version = value();
      versionGiven = true;
    } else if (arg == "--company" && hasValue) {
      branding.Company = value();
    } else if (arg == "--copyright" && hasValue) {
      branding.Copyright = value();
    } else if (arg == "--description" && hasValue) {
      branding.Description = value();
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return Usage("unknown or incomplete option " + arg);
    } else if (output.empty()) {
      output = arg;
    } else if (payloadPath.empty()) {
      payloadPath = arg;
    } else {
      return Usage("too many arguments: " + arg);
    }
  }
  if (output.empty()) return Usage("--make-setup needs OUT.exe");
  if (payloadPath.empty()) return Usage("--make-setup needs PAYLOAD.7z");
  if (!titleGiven || config.Title.empty()) return Usage("--make-setup needs --title");
  for (const std::string* value : {&config.Title, &config.Text, &config.Folder, &config.Directory,
                                   &config.Run, &config.Arguments, &config.RunTemp})
    if (value->find('\0') != std::string::npos) return Usage("a value holds a NUL character");
  if (!config.RunTemp.empty() && !config.Run.empty())
    return Usage("--run-temp and --run exclude each other: a temporary folder is deleted "
                 "after its program ends");
  SetupScope scope;
  if (!ParseScope(scopeText, &scope))
    return Usage("--scope " + scopeText + ": give user (the default) or machine");
  const std::string folder = folderGiven ? config.Folder : config.Title;
  if (std::string problem = FolderProblem(folder, !folderGiven); !problem.empty())
    return Usage(problem);
  if (!directoryGiven) config.Directory = DefaultDirectory(scope, folder);
  if (std::string problem = DirectoryFormProblem(ReckonDirectory(config.Directory));
      !problem.empty())
    return Usage("--dir " + config.Directory + ": " + problem);
  if (directoryGiven)
    if (std::string warning = ScopeMismatch(scope, config.Directory); !warning.empty())
      std::fprintf(stderr, "unpack7z: warning: %s\n", warning.c_str());
  config.Scope = ScopeName(scope);

  if (uint16_t parts[4]; versionGiven && !ParseVersionNumber(branding.Version, parts))
    return Usage("the version is not one to four numbers of 0 to 65535 separated by dots: " +
                 branding.Version);

  if (stubPath.empty()) stubPath = DefaultStub(commandPath);
  std::string stub, payload;
  if (!ReadWholeFile(stubPath, &stub))
    return Usage("cannot read the stub " + stubPath +
                 " (build the setup stub, target setup_stub, or name one with --stub)");
  // A signature covers the image it was made for; what --make-setup adds
  // would break it, so it is the finished setup program that gets signed.
  const bool windowsStub = stub.size() >= 2 && stub[0] == 'M' && stub[1] == 'Z';
  PeImage stubImage;
  std::string stubError;
  const bool stubParsed = windowsStub && stubImage.Parse(stub, &stubError);
  if (stubParsed && stubImage.IsSigned()) {
    std::fprintf(stderr, "unpack7z: the stub is signed; sign the finished setup program instead\n");
    return kExitUsage;
  }
  unpack7z_setup::MemoryFileReader stubReader(stub);
  uint64_t imageEnd = 0;
  if (!unpack7z_setup::FindImageEnd(stubReader, &imageEnd))
    return Usage(stubPath + " is not a setup stub: not a Windows or Linux program");
  if (imageEnd != stub.size())
    return Usage(stubPath + " already has data appended (a setup program?); give the bare stub");
  if (windowsStub && !stubParsed) return Usage(stubPath + " is not a setup stub: " + stubError);
  // The Linux console stub has no manifest: nothing there asks for rights.
  if (windowsStub &&
      !SetExecutionLevel(&stub, scope == SetupScope::Machine ? ExecutionLevel::RequireAdministrator
                                                             : ExecutionLevel::AsInvoker))
    return Usage(stubPath + " is not a setup stub of this unpack7z: its manifest has no room "
                 "for the execution level");
  const size_t checksumOffset = windowsStub ? stubImage.ChecksumOffset() : 0;
  branding.Product = config.Title;
  if (!branding.IconPath.empty() && !ReadWholeFile(branding.IconPath, &branding.Icon))
    return Usage("cannot read the icon " + branding.IconPath);
  if (!branding.IconPath.empty() && branding.Icon.empty())
    return Usage(branding.IconPath + " is not an icon file (.ico): it is empty");
  if (branding.Any()) {
    if (!windowsStub) return Usage("--icon, --version, --company, --copyright and --description "
                                   "need a Windows stub");
    std::string branded, error;
    if (!BrandStub(stub, branding, &branded, &error)) return Usage(error);
    stub = std::move(branded);
  }
  if (!config.RunTemp.empty() && !windowsStub)
    return Usage("--run-temp needs a Windows stub: the Linux console stub installs only");
  if (!ReadWholeFile(payloadPath, &payload)) return Usage("cannot read " + payloadPath);
  ArchiveView view;
  if (int code = CheckPayload(payloadPath, payload.size(), &view); code >= 0) return code;

  const std::vector<PayloadItem> items = PayloadItems(view.Database);
  if (int code = RefuseBadNames(items); code >= 0) return code;
  // A temporary-folder setup unpacks below the user's temporary folder, in
  // a folder named as the stub names it.
  const std::string unpackInto =
      config.RunTemp.empty() ? config.Directory : std::string("%TEMP%\\setup-0123456789abcdef");
  if (int code = RefuseLongPaths(items, unpackInto, directoryGiven || !config.RunTemp.empty());
      code >= 0)
    return code;
  bool runsSystemProgram = false;
  if (!config.RunTemp.empty()) {
    std::string stored, reason;
    runsSystemProgram = !FindRunItem(items, config.RunTemp, windowsStub ? '\\' : '/', &stored, &reason);
    if (!runsSystemProgram)
      config.RunTemp = stored;
    else if (unpack7z_setup::ClassifyTempProgram(config.RunTemp, false) !=
             unpack7z_setup::TempProgramKind::SystemProgram)
      return Usage("--run-temp " + config.RunTemp +
                   ": neither a file of the archive nor a program name without a path (" +
                   reason + ")");
  }
  if (!config.Run.empty()) {
    std::string stored, reason;
    if (!FindRunItem(items, config.Run, windowsStub ? '\\' : '/', &stored, &reason))
      return Usage("--run " + config.Run + ": " + reason);
    config.Run = stored;
  }
  WarnCaseCollisions(items);

  const std::string block = unpack7z_setup::EncodeConfigBlock(config);
  if (block.size() > unpack7z_setup::kConfigFixedSize + unpack7z_setup::kConfigMaxText)
    return Usage("the configuration is longer than 64 KiB");
  // Recomputed over the finished file, which is what a checksum check reads.
  if (windowsStub) StampPeChecksum(&stub, checksumOffset, {block, payload});
  if (!WriteOutput(output, stub, block, payload)) {
    std::fprintf(stderr, "unpack7z: cannot write %s\n", output.c_str());
    return kExitCannotWrite;
  }
  const uint64_t total = stub.size() + block.size() + payload.size();
  std::printf("wrote %s: %s (%" PRIu64 " bytes: stub %zu, configuration %zu, archive %zu)\n",
              output.c_str(), FormatByteCount(total).c_str(), total, stub.size(), block.size(),
              payload.size());
  if (!config.RunTemp.empty()) {
    std::printf("  unpacks into a new temporary folder, runs %s%s there, then deletes the folder\n",
                runsSystemProgram ? "the system's " : "", config.RunTemp.c_str());
    return 0;
  }
  std::printf("  installs into %s by default (%s scope%s)\n", config.Directory.c_str(),
              config.Scope.c_str(),
              windowsStub ? (scope == SetupScope::Machine ? ", asks for administrator rights"
                                                          : ", runs with the user's rights")
                          : "");
  return 0;
}

}  // namespace unpack7z_tool
