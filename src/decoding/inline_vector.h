// A vector of trivially copyable values that keeps up to N of them inside
// the object and moves to the heap only beyond that. A non-solid archive
// holds a folder per file, and each folder's method properties, packed
// stream list and unpack sizes are a handful of bytes: as std::vector they
// cost three heap blocks per folder, which made the header of a 10,000-file
// archive a megabyte larger than its contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace unpack7z {

template <typename T, size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> values) { Assign(values.begin(), values.size()); }
  InlineVector(const std::vector<T>& values) { Assign(values.data(), values.size()); }
  InlineVector(const InlineVector& other) { Assign(other.data(), other.size()); }
  InlineVector(InlineVector&& other) noexcept { Take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) Assign(other.data(), other.size());
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      heap_.reset();
      Take(other);
    }
    return *this;
  }
  InlineVector& operator=(std::initializer_list<T> values) {
    Assign(values.begin(), values.size());
    return *this;
  }
  InlineVector& operator=(const std::vector<T>& values) {
    Assign(values.data(), values.size());
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_ ? heap_.get() : inline_; }
  const T* data() const { return heap_ ? heap_.get() : inline_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(size_t capacity) {
    if (capacity <= Capacity()) return;
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    auto bigger = std::make_unique<T[]>(capacity);
    std::copy_n(data(), size_, bigger.get());
    heap_ = std::move(bigger);
    heapCapacity_ = capacity;
  }
  void resize(size_t size, const T& value = T()) {
    reserve(size);
    if (size > size_) std::fill(data() + size_, data() + size, value);
    size_ = size;
  }
  void push_back(const T& value) {
    if (size_ == Capacity()) {
      const T copy = value;  // `value` may live in the storage being replaced
      reserve(std::max<size_t>(2 * size_, N + 1));
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = value;
  }
  template <typename It>
  void assign(It first, It last) {
    const std::vector<T> values(first, last);
    Assign(values.data(), values.size());
  }

  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const InlineVector& a, const std::vector<T>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  size_t Capacity() const { return heap_ ? heapCapacity_ : N; }

  void Assign(const T* values, size_t count) {
    if (count > Capacity()) {
      heap_.reset();
      reserve(count);
    }
    std::copy_n(values, count, data());
    size_ = count;
  }

  void Take(InlineVector& other) noexcept {
    heap_ = std::move(other.heap_);
    heapCapacity_ = other.heapCapacity_;
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, sizeof(inline_));
    other.size_ = 0;
    other.heapCapacity_ = 0;
  }

  std::unique_ptr<T[]> heap_;
  uint32_t size_ = 0;
  uint32_t heapCapacity_ = 0;
  T inline_[N] = {};
};

}  // namespace unpack7z
