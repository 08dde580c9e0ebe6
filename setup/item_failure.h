// Why an item could not be made, worked out afterwards from the header and
// the state of the destination: shared by the command's failure report and
// the setup program, which both hand the extraction to the library and
// learn from it only that it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive_database.h"

namespace unpack7z_tool {

// 'name', as the messages quote an item.
std::string Quoted(const std::u16string& name);
std::string Quoted(const unpack7z::ArchiveItem& item);

// The library refuses some names outright (none, a device, a path that
// leaves the destination or passes its length limit); true with *why then.
bool NameRefused(const unpack7z::ArchiveDatabase& db, size_t index,
                 const std::string& destination, std::string* why);

// The item is there as the library leaves a finished one: a file of the
// item's size with the item's modification time (set after the CRC check).
bool LooksFinished(const unpack7z::ArchiveItem& item, const std::string& destination);

// The system's error `code` for creating or writing the item, with what is
// in the way when that is the cause: "cannot write 'a.exe': the file is in
// use by another program".
std::string CannotCreate(const unpack7z::ArchiveItem& item, unsigned long code,
                         const std::string& destination);

// A file held open by another program (a sharing or lock violation): trying
// again once that program is closed may succeed.
bool IsInUse(unsigned long code);

// Directories and files without data, which the library creates before any
// folder and whose failure alone makes the extraction fail.
std::string ExplainItemsWithoutData(const unpack7z::ArchiveDatabase& db,
                                    const std::string& destination);

}  // namespace unpack7z_tool
