/*
 * Reserves inaccessible address space, then makes it writable from the front on demand, keeping
 * committed_ <= reserved_.
 */
#include "platform/reserved_memory.h"

#include <windows.h>

namespace unpack7z {

bool ReservedMemory::Reserve(size_t size) {
  Release();
  void* data = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (data == nullptr) return false;
  data_ = static_cast<uint8_t*>(data);
  reserved_ = size;
  return true;
}

bool ReservedMemory::Commit(size_t size) {
  if (size <= committed_) return true;
  if (size > reserved_) return false;
  // Only the new tail is requested: growing from 4096 to 12288 commits 8192 bytes at data_ + 4096.
  if (VirtualAlloc(data_ + committed_, size - committed_, MEM_COMMIT, PAGE_READWRITE) == nullptr)
    return false;
  committed_ = size;
  return true;
}

void ReservedMemory::Release() {
  // MEM_RELEASE demands size 0 and the exact base address that VirtualAlloc returned.
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  reserved_ = 0;
  committed_ = 0;
}

}  // namespace unpack7z
