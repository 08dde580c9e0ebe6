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
#include "method_names.h"
#include "pe_resources.h"
#include "progress_display.h"
#include "read_only_file.h"
#include "setup_config.h"
#include "setup_branding.h"

namespace unpack7z_tool {

namespace {

const char kMakeSetupUsage[] =
    "       unpack7z --make-setup OUT.exe --title T [--text X] [--dir D]\n"
    "                [--run PROGRAM [ARGS]] [--stub STUB.exe]\n"
    "                [--icon FILE.ico] [--version 1.2.3.4] [--company X]\n"
    "                [--copyright X] [--description X] PAYLOAD.7z\n";

constexpr int kExitNotArchive = 1;
constexpr int kExitHeader = 2;
constexpr int kExitUnsupported = 3;
constexpr int kExitUsage = 64;
constexpr int kExitCannotWrite = 73;

// The i686 stub, installed beside the command.
constexpr const char* kDefaultStub = "setup-stub.exe";

int Usage(const std::string& message) {
  std::fprintf(stderr, "unpack7z: %s\nusage:\n%s", message.c_str(), kMakeSetupUsage);
  return kExitUsage;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Whether the library can install the payload: it is a 7z archive from its
// first byte, its header reads, and every folder's methods are ones the
// library decodes. Returns -1 when it can, else the exit code.
int CheckPayload(const std::string& path, uint64_t size) {
  unpack7z_setup::ReadOnlyFile file;
  if (!file.Open(path.c_str())) return Usage("cannot open " + path);
  ArchiveView view;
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
  if (length > 0 && length < MAX_PATH) directory.assign(path, length);
  (void)commandPath;
#else
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) directory.assign(path, static_cast<size_t>(length));
  else if (commandPath) directory = commandPath;
#endif
  const size_t slash = directory.find_last_of("/\\");
  directory = slash == std::string::npos ? "" : directory.substr(0, slash + 1);
  return directory + kDefaultStub;
}

bool WriteOutput(const std::string& path, const std::string& stub, const std::string& block,
                 const std::string& payload) {
  const std::string temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(stub.data(), 1, stub.size(), out) == stub.size() &&
            std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
            std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
  ok = std::fclose(out) == 0 && ok;
#ifdef _WIN32
  ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  ok = ok && chmod(temporary.c_str(), 0755) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
#endif
  if (!ok) std::remove(temporary.c_str());
  return ok;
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
  std::string output, stubPath, payloadPath;
  bool titleGiven = false, versionGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() -> std::string { return argv[++i]; };
    if (arg == "--title" && hasValue) {
      config.Title = value();
      titleGiven = true;
    } else if (arg == "--text" && hasValue) {
      config.Text = value();
    } else if (arg == "--dir" && hasValue) {
      config.Directory = value();
    } else if (arg == "--run" && hasValue) {
      config.Run = value();
      // ARGS, when a word follows that is neither an option nor the payload.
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
  for (const std::string* value : {&config.Title, &config.Text, &config.Directory, &config.Run,
                                   &config.Arguments})
    if (value->find('\0') != std::string::npos) return Usage("a value holds a NUL character");
  if (!config.Run.empty() &&
      (config.Run[0] == '/' || config.Run[0] == '\\' || config.Run.find(':') != std::string::npos ||
       ("/" + config.Run + "/").find("/../") != std::string::npos ||
       ("\\" + config.Run + "\\").find("\\..\\") != std::string::npos))
    return Usage("--run names a program inside the destination, by a relative path: " + config.Run);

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
  if (!ReadWholeFile(payloadPath, &payload)) return Usage("cannot read " + payloadPath);
  if (int code = CheckPayload(payloadPath, payload.size()); code >= 0) return code;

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
  return 0;
}

}  // namespace unpack7z_tool
