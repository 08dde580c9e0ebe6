// A vector that keeps up to N values inside the object and moves to the
// heap only beyond that. A non-solid archive holds a folder per file, and
// each folder's coder list, method properties, packed stream list and
// unpack sizes are a handful of bytes: as std::vector they cost four heap
// blocks per folder, which made the header of a 10,000-file archive more
// than a megabyte larger in memory than its contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace unpack7z {

template <typename T, size_t N>
class InlineVector {
  static_assert(N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> values) { AppendCopies(values.begin(), values.size()); }
  InlineVector(const std::vector<T>& values) { AppendCopies(values.data(), values.size()); }
  InlineVector(const InlineVector& other) { AppendCopies(other.data(), other.size()); }
  InlineVector(InlineVector&& other) noexcept { Take(other); }
  ~InlineVector() { Release(); }

  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      AppendCopies(other.data(), other.size());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  InlineVector& operator=(std::initializer_list<T> values) {
    clear();
    AppendCopies(values.begin(), values.size());
    return *this;
  }
  InlineVector& operator=(const std::vector<T>& values) {
    clear();
    AppendCopies(values.data(), values.size());
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_ ? heap_ : Inline(); }
  const T* data() const { return heap_ ? heap_ : Inline(); }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& at(size_t i) { return i < size_ ? data()[i] : throw std::out_of_range("InlineVector"); }
  const T& at(size_t i) const {
    return i < size_ ? data()[i] : throw std::out_of_range("InlineVector");
  }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void clear() {
    std::destroy_n(data(), size_);
    size_ = 0;
  }
  void reserve(size_t capacity) {
    if (capacity <= Capacity()) return;
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    T* bigger = std::allocator<T>().allocate(capacity);
    std::uninitialized_move_n(data(), size_, bigger);
    std::destroy_n(data(), size_);
    FreeHeap();
    heap_ = bigger;
    heapCapacity_ = static_cast<uint32_t>(capacity);
  }
  void resize(size_t size) {
    if (size < size_) {
      std::destroy_n(data() + size, size_ - size);
    } else if (size > size_) {
      reserve(size);
      std::uninitialized_value_construct_n(data() + size_, size - size_);
    }
    size_ = static_cast<uint32_t>(size);
  }
  void push_back(T value) {  // by value: `value` may be one of ours, about to move
    if (size_ == Capacity()) reserve(std::max<size_t>(2 * size_, N + 1));
    new (data() + size_) T(std::move(value));
    ++size_;
  }
  template <typename It>
  void assign(It first, It last) {
    const std::vector<T> values(first, last);
    clear();
    AppendCopies(values.data(), values.size());
  }

  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const InlineVector& a, const std::vector<T>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  T* Inline() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* Inline() const { return std::launder(reinterpret_cast<const T*>(inline_)); }
  size_t Capacity() const { return heap_ ? heapCapacity_ : N; }

  void AppendCopies(const T* values, size_t count) {
    reserve(size_t{size_} + count);
    std::uninitialized_copy_n(values, count, data() + size_);
    size_ += static_cast<uint32_t>(count);
  }

  void FreeHeap() {
    if (heap_) std::allocator<T>().deallocate(heap_, heapCapacity_);
    heap_ = nullptr;
    heapCapacity_ = 0;
  }

  void Release() {
    clear();
    FreeHeap();
  }

  // Leaves `other` empty; this object holds nothing when called.
  void Take(InlineVector& other) noexcept {
    if (other.heap_) {
      heap_ = std::exchange(other.heap_, nullptr);
      heapCapacity_ = std::exchange(other.heapCapacity_, 0);
    } else {
      std::uninitialized_move_n(other.Inline(), other.size_, Inline());
      std::destroy_n(other.Inline(), other.size_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  T* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t heapCapacity_ = 0;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace unpack7z
