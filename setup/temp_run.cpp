#include "temp_run.h"

namespace unpack7z_setup {

TempProgramKind ClassifyTempProgram(const std::string& program, bool isArchiveItem) {
  if (program.empty()) return TempProgramKind::Refused;
  if (isArchiveItem) return TempProgramKind::ArchiveItem;
  // A bare name is looked up in the system folder only, never beside the
  // download: a name with a drive, a separator or a dot-dot is not one.
  if (program == "." || program == "..") return TempProgramKind::Refused;
  for (char c : program) {
    if (c == '/' || c == '\\' || c == ':' || c == '"' || c == '*' || c == '?' || c == '<' ||
        c == '>' || c == '|' || static_cast<unsigned char>(c) < 0x20)
      return TempProgramKind::Refused;
  }
  return TempProgramKind::SystemProgram;
}

}  // namespace unpack7z_setup
