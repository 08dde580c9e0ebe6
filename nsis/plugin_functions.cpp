// The plugin's functions as NSIS calls them: arguments popped from NSIS's
// stack, one result string pushed back ("OK", a number, or "error: ..."),
// all on the thread that called the plugin.
//
//   nsUnpack7z::Extract [/YES|/NO] ARCHIVE DESTINATION
//   nsUnpack7z::GetTotalSize [/KB] ARCHIVE
#include <windows.h>

#include <string>
#include <vector>

#include "pluginapi.h"

#include "api/foreign_entry.h"
#include "archive_view.h"
#include "extraction_job.h"
#include "failure_report.h"
#include "host_files.h"
#include "install_page.h"
#include "item_timeline.h"
#include "destination_folder.h"
#include "plugin_text.h"
#include "progress_display.h"
#include "unpack7z.h"

#if !defined(UNICODE)
#error "the plugin is built for NSIS's Unicode installers"
#endif

namespace unpack7z_nsis {
namespace {

// The archive's file, open for reading while the plugin works.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::wstring& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)) {
    error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    LARGE_INTEGER size;
    if (!error_ && !GetFileSizeEx(handle_, &size)) error_ = GetLastError();
    if (!error_) size_ = static_cast<uint64_t>(size.QuadPart);
  }
  ~ArchiveFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  HANDLE Handle() const { return handle_; }
  uint64_t Size() const { return size_; }
  DWORD Error() const { return error_; }

 private:
  HANDLE handle_;
  uint64_t size_ = 0;
  DWORD error_ = 0;
};

// The stack's next string; false when the stack is empty.
bool Pop(std::wstring* text) {
  std::vector<wchar_t> buffer(g_stringsize + 1u, L'\0');
  if (popstringn(buffer.data(), static_cast<int>(g_stringsize)) != 0) return false;
  *text = buffer.data();
  return true;
}

void Push(const std::wstring& text) {
  // NSIS's strings hold g_stringsize characters with the terminator.
  pushstring(text.substr(0, g_stringsize - 1).c_str());
}

void PushError(const std::string& utf8) { Push(L"error: " + FromMessage(utf8)); }

// The plugin stays loaded until the installer ends: the window procedure
// that watches Cancel may have to stay in place after a call.
UINT_PTR PluginCallback(enum NSPIM) { return 0; }
void StayLoaded(extra_parameters* extra) {
  HMODULE self = nullptr;
  if (extra && extra->RegisterPluginCallback &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&PluginCallback), &self))
    extra->RegisterPluginCallback(self, PluginCallback);
}

// Why the archive could not be opened or its header read, or empty.
std::string ArchiveProblem(const ArchiveFile& file, const std::wstring& path,
                           unpack7z_tool::ArchiveView* view) {
  const std::string quoted = Quote(path);
  if (file.Error()) return "cannot open " + quoted + ": " + SystemText(file.Error());
  std::string reason;
  switch (unpack7z_tool::ReadArchive(file.Handle(), 0, file.Size(), view, &reason)) {
    case unpack7z_tool::ReadOutcome::Read: return std::string();
    case unpack7z_tool::ReadOutcome::NotFound:
      if (!reason.empty()) return "reading " + quoted + " failed: " + reason;
      return "no 7z archive found in " + quoted + " (none starts within its first MiB)";
    case unpack7z_tool::ReadOutcome::HeaderNotRead:
      return "the archive header of " + quoted + " could not be read: " + reason;
  }
  return "the archive " + quoted + " could not be read";
}

std::string Extract(HWND parent, extra_parameters* extra) {
  LowSpaceAnswer lowSpace = LowSpaceAnswer::Ask;
  std::wstring archive, destination;
  for (;;) {
    if (!Pop(&archive)) return "Extract takes ARCHIVE and DESTINATION";
    if (lstrcmpiW(archive.c_str(), L"/YES") == 0) lowSpace = LowSpaceAnswer::Yes;
    else if (lstrcmpiW(archive.c_str(), L"/NO") == 0) lowSpace = LowSpaceAnswer::No;
    else break;
  }
  if (!Pop(&destination)) return "Extract takes ARCHIVE and DESTINATION";
  destination = WithoutTrailingSeparator(destination);
  if (destination.empty()) return "no destination folder was given";

  ArchiveFile file(archive);
  ItemTimeline timeline;
  {
    // The header's names are kept only as the timeline needs them; the
    // library reads its own copy.
    unpack7z_tool::ArchiveView view;
    if (std::string problem = ArchiveProblem(file, archive, &view); !problem.empty())
      return problem;
    timeline = ItemTimeline(view);
  }

  if (DWORD error = CreateDirectories(destination))
    return "cannot create the folder " + Quote(destination) + ": " + SystemText(error);
  ExtractionSetup setup;
  if (!NarrowPath(destination, &setup.Destination))
    return "the library cannot be given the folder " + Quote(destination) +
           ": its path takes more than 259 bytes in the ANSI code page, or that code page "
           "cannot spell it and it has no short name";
  setup.File = file.Handle();
  setup.FileSize = file.Size();
  setup.DestinationText = destination;
  const bool silent = extra && extra->exec_flags && extra->exec_flags->silent;
  setup.LowSpace = lowSpace;
  setup.Silent = silent;
  setup.Owner = silent ? nullptr : parent;
  // SetDetailsPrint listonly and none (bit 2 of the flags) keep the line
  // above the bar as it is.
  const bool showText = !(extra && extra->exec_flags && (extra->exec_flags->status_update & 4));
  InstallPage page(silent ? nullptr : parent, showText);

  const ExtractionOutcome outcome = RunExtraction(setup, timeline, page);
  const std::string where = Quote(destination);
  if (!outcome.Started) return "the extraction's thread could not be started";
  switch (outcome.Status) {
    case Success: return std::string();
    case ExtractionAborted:
      if (outcome.LowSpaceRefused)
        return "not enough free space in " + where + " for a file of " +
               unpack7z_tool::FormatByteCount(outcome.RefusedFileSize) +
               "; files written so far stay there";
      return "cancelled; files written so far stay in " + where;
    case ArchiveNotOpened:
    case HeaderNotRead:
      return "the archive " + Quote(archive) + " could not be read";
    case ExtractionFailed: {
      unpack7z_tool::ArchiveView view;
      std::string reason;
      if (unpack7z_tool::ReadArchive(file.Handle(), 0, file.Size(), &view, &reason) !=
          unpack7z_tool::ReadOutcome::Read)
        return "extraction into " + where + " failed";
      const std::string why = unpack7z_tool::ExplainExtractionFailure(
          view, outcome.FailedFolder, file.Handle(), 0, file.Size(), setup.Destination);
      return ReplaceNarrowPath(why, setup.Destination, destination);
    }
    default: return "out of memory";
  }
}

std::string GetTotalSize(std::wstring* total) {
  bool kilobytes = false;
  std::wstring archive;
  for (;;) {
    if (!Pop(&archive)) return "GetTotalSize takes ARCHIVE";
    if (lstrcmpiW(archive.c_str(), L"/KB") == 0) kilobytes = true;
    else break;
  }
  ArchiveFile file(archive);
  ExtractionRequest request{};
  request.FileHandle = file.Handle();
  request.ArchiveSize = file.Size();
  const int32_t opened = file.Error() ? ArchiveNotOpened : InitExtraction(&request);
  const uint64_t bytes = opened == Success ? GetTotalFilesSize(&request) : 0;
  if (!file.Error()) EndExtraction(&request);
  if (opened != Success) {
    unpack7z_tool::ArchiveView view;
    const std::string problem = ArchiveProblem(file, archive, &view);
    return problem.empty() ? std::string("out of memory") : problem;
  }
  *total = std::to_wstring(kilobytes ? (bytes + 1023) / 1024 : bytes);
  return std::string();
}

void Begin(int stringSize, LPTSTR variables, stack_t** stacktop, extra_parameters* extra) {
  g_stringsize = static_cast<unsigned int>(stringSize);
  g_stacktop = stacktop;
  g_variables = variables;
  StayLoaded(extra);
}

}  // namespace
}  // namespace unpack7z_nsis

// NSIS calls these with the C calling convention on a stack that may be
// aligned to 4 bytes only.
extern "C" __declspec(dllexport) UNPACK7Z_FOREIGN_ENTRY void __cdecl Extract(
    HWND parent, int stringSize, LPTSTR variables, stack_t** stacktop, extra_parameters* extra) {
  using namespace unpack7z_nsis;
  Begin(stringSize, variables, stacktop, extra);
  std::string problem;
  try {
    problem = Extract(parent, extra);
  } catch (...) {
    problem = "out of memory";
  }
  if (problem.empty()) Push(L"OK");
  else PushError(problem);
}

extern "C" __declspec(dllexport) UNPACK7Z_FOREIGN_ENTRY void __cdecl GetTotalSize(
    HWND, int stringSize, LPTSTR variables, stack_t** stacktop, extra_parameters* extra) {
  using namespace unpack7z_nsis;
  Begin(stringSize, variables, stacktop, extra);
  std::wstring total;
  std::string problem;
  try {
    problem = GetTotalSize(&total);
  } catch (...) {
    problem = "out of memory";
  }
  if (problem.empty()) Push(total);
  else PushError(problem);
}
