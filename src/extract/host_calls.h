// Calls into the host's IExtractionCallback and IDiskSpaceHandler.
//
// The host is built separately, possibly by another compiler or in C, so its
// objects are reached through their tables rather than as C++ objects: entry
// k of the table that the object's first word points at, called with the
// object as its first (on 32-bit Windows, __thiscall) argument. A one-byte
// truth value is read as the byte it is: only the low byte of the returned
// register counts, so a host that leaves 0x100 there has answered false. A
// C++ bool return could not express that, and a byte other than 0 or 1 read
// as bool would be undefined.
//
// Each helper takes the host pointer as the request holds it; null gives the
// behaviour of an absent host object (never stop; no confirmation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "unpack7z.h"

namespace unpack7z {

inline constexpr size_t kSetTotalSizeEntry = 4;
inline constexpr size_t kSetCompletedSizeEntry = 5;
inline constexpr size_t kIsCancelRequestedEntry = 6;
inline constexpr size_t kConfirmLowDiskSpaceEntry = 0;

namespace host_detail {

using SetTotalSizeEntry = void(UNPACK7Z_THISCALL*)(IExtractionCallback*, uint64_t);
using SetCompletedSizeEntry = uint8_t(UNPACK7Z_THISCALL*)(IExtractionCallback*, uint64_t);
using IsCancelRequestedEntry = uint8_t(UNPACK7Z_THISCALL*)(IExtractionCallback*);
using ConfirmLowDiskSpaceEntry = int32_t(UNPACK7Z_THISCALL*)(IDiskSpaceHandler*, const char*,
                                                            uint64_t);

template <typename Entry, typename Object>
Entry TableEntry(Object* object, size_t index) {
  const Entry* table = *reinterpret_cast<const Entry* const*>(object);
  return table[index];
}

}  // namespace host_detail

// Announces the total size of all items with data. The answer is ignored.
inline void HostSetTotalSize(IExtractionCallback* callback, uint64_t total) {
  if (callback == nullptr) return;
  host_detail::TableEntry<host_detail::SetTotalSizeEntry>(callback, kSetTotalSizeEntry)(callback,
                                                                                       total);
}

// Reports progress. Returns true when the host asks to stop.
inline bool HostSetCompletedSize(IExtractionCallback* callback, uint64_t completed) {
  if (callback == nullptr) return false;
  const uint8_t answer = host_detail::TableEntry<host_detail::SetCompletedSizeEntry>(
      callback, kSetCompletedSizeEntry)(callback, completed);
  return answer != 0;
}

// Polls for cancellation. Returns true when the host asks to stop.
inline bool HostIsCancelRequested(IExtractionCallback* callback) {
  if (callback == nullptr) return false;
  const uint8_t answer = host_detail::TableEntry<host_detail::IsCancelRequestedEntry>(
      callback, kIsCancelRequestedEntry)(callback);
  return answer != 0;
}

// Asks whether to create a file of `size` bytes although space is short.
// All 32 bits of the answer count: true (go on) for any nonzero value. Without
// a handler the answer is false.
inline bool HostConfirmLowDiskSpace(IDiskSpaceHandler* handler, const char* destinationDirectory,
                                    uint64_t size) {
  if (handler == nullptr) return false;
  const int32_t answer = host_detail::TableEntry<host_detail::ConfirmLowDiskSpaceEntry>(
      handler, kConfirmLowDiskSpaceEntry)(handler, destinationDirectory, size);
  return answer != 0;
}

// On 32-bit Windows both sides of the boundary must use __thiscall: the
// header declares the host's entries so, and the library calls them so.
// GCC keeps the convention in the type, so these fail to compile if either
// side falls back to another convention.
#if defined(_WIN32) && defined(__i386__)
namespace host_detail {
template <typename T>
inline constexpr bool kIsCdeclEntry = false;
template <typename R, typename... A>
inline constexpr bool kIsCdeclEntry<R(__attribute__((cdecl)) *)(A...)> = true;

static_assert(!kIsCdeclEntry<SetTotalSizeEntry> && !kIsCdeclEntry<SetCompletedSizeEntry> &&
              !kIsCdeclEntry<IsCancelRequestedEntry> && !kIsCdeclEntry<ConfirmLowDiskSpaceEntry>);
static_assert(std::is_same_v<IsCancelRequestedEntry,
                             uint8_t(__attribute__((thiscall)) *)(IExtractionCallback*)>);
static_assert(std::is_same_v<decltype(&IExtractionCallback::SetCompletedSize),
                             bool (__attribute__((thiscall)) IExtractionCallback::*)(uint64_t)>);
static_assert(std::is_same_v<decltype(&IDiskSpaceHandler::ConfirmLowDiskSpace),
                             int32_t (__attribute__((thiscall)) IDiskSpaceHandler::*)(const char*,
                                                                                    uint64_t)>);
}  // namespace host_detail
#endif

}  // namespace unpack7z
