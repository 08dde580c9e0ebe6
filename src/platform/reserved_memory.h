// Owns a range of reserved address space that is committed from its start
// in growing steps: what is committed stays at the same address while more
// is added, and the system backs only the committed part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

class ReservedMemory {
 public:
  ReservedMemory() = default;
  ~ReservedMemory() { Release(); }
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;

  // Releases what is held, then reserves `size` (> 0) bytes with none
  // committed. False when the address space cannot be had (a 32-bit
  // process asking for gigabytes); nothing is held then.
  bool Reserve(size_t size);
  // Makes the first `size` bytes usable (at most Reserved()); a size already
  // committed is a no-op. False when the system has not the memory; what
  // was committed before stays.
  bool Commit(size_t size);
  void Release();

  uint8_t* Data() const { return data_; }
  size_t Reserved() const { return reserved_; }
  size_t Committed() const { return committed_; }

 private:
  uint8_t* data_ = nullptr;
  size_t reserved_ = 0;
  size_t committed_ = 0;
};

}  // namespace unpack7z
