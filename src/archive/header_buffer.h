// The bytes of a 7z header, in one block that can grow and shrink in place,
// and that later holds the items' names.
//
// The block is allocated for char16_t, so the names (UTF-16 in the header)
// can be turned into char16_t strings where they lie: a 100,000-file header
// is mostly names, and a second copy of them cost as much again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace unpack7z {

class HeaderBuffer {
 public:
  HeaderBuffer() = default;
  HeaderBuffer(const HeaderBuffer&) = delete;
  HeaderBuffer& operator=(const HeaderBuffer&) = delete;
  HeaderBuffer(HeaderBuffer&& other) noexcept { Take(other); }
  HeaderBuffer& operator=(HeaderBuffer&& other) noexcept {
    if (this != &other) {
      std::free(units_);
      Take(other);
    }
    return *this;
  }
  ~HeaderBuffer() { std::free(units_); }

  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(units_); }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(units_); }
  char16_t* Units() { return units_; }
  const char16_t* Units() const { return units_; }
  size_t Size() const { return size_; }  // in bytes
  size_t Capacity() const { return capacity_; }
  bool Empty() const { return size_ == 0; }

  // Makes room for `bytes` bytes in all, keeping what is held. Throws
  // std::bad_alloc when the memory cannot be had.
  void Reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    // realloc, not new + copy: a large block grows by remapping its pages.
    const size_t units = bytes / 2 + bytes % 2;
    if (units > SIZE_MAX / sizeof(char16_t)) throw std::bad_alloc();
    void* grown = std::realloc(units_, units * sizeof(char16_t));
    if (!grown) throw std::bad_alloc();
    units_ = static_cast<char16_t*>(grown);
    capacity_ = units * sizeof(char16_t);
  }

  // Sets the size; bytes beyond the old size are left unset.
  void Resize(size_t bytes) {
    Reserve(bytes);
    size_ = bytes;
  }

  // Cuts the block down to its first `bytes` bytes and gives the rest back:
  // a shrinking realloc splits the block or unmaps its tail, without a
  // second block to copy into.
  void ShrinkTo(size_t bytes) {
    if (bytes < size_) size_ = bytes;
    if (bytes == 0) {
      std::free(units_);
      units_ = nullptr;
      capacity_ = 0;
      return;
    }
    const size_t units = bytes / 2 + bytes % 2;
    if (units * sizeof(char16_t) >= capacity_) return;
    if (void* shrunk = std::realloc(units_, units * sizeof(char16_t))) {
      units_ = static_cast<char16_t*>(shrunk);
      capacity_ = units * sizeof(char16_t);
    }
  }

  void Clear() { ShrinkTo(0); }

 private:
  void Take(HeaderBuffer& other) {
    units_ = std::exchange(other.units_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }

  char16_t* units_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace unpack7z
