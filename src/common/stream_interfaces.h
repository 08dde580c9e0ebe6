// The boundary between the library and the 7z decoding code: the stream,
// progress and password interfaces, their identifiers, and a counted
// reference that owns one reference to such an object.
//
// Objects follow COM's counting pattern: the count starts at 0, the creator
// takes the first reference, and Release deletes the object when the count
// returns to 0. Counts are plain integers: each object is used by one thread
// at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "common/status.h"

namespace unpack7z {

// A system error code as an HRESULT (FACILITY_WIN32), for the COM-shaped
// streams; never a bare positive code, which would read as a success.
constexpr HRESULT HresultFromSystemCode(uint32_t code) {
  return code == 0 ? E_FAIL : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// What a COM-shaped stream's result means to the code that called it: the
// one translation from HRESULT back to a Result. E_ABORT is the host's stop;
// a FACILITY_WIN32 result carries the system's code; any other failure is a
// system error whose code the stream did not say.
constexpr Result ResultFromHresult(HRESULT hr) {
  if (hr == S_OK) return Status::Ok;
  if (hr == E_ABORT) return Status::Cancelled;
  if (hr == E_OUTOFMEMORY) return Status::OutOfMemory;
  if (hr == E_NOTIMPL) return Status::Unsupported;
  const auto bits = static_cast<uint32_t>(hr);
  if ((bits & 0xFFFF0000u) == 0x80070000u) return Result::System(bits & 0xFFFFu);
  return Result::System(0);
}

// Identifiers of the 7z code's interfaces: {23170F69-40C1-278A-0000-00xxxxxx0000}.
constexpr GUID MakeSevenZipIid(uint8_t group, uint8_t id) {
  return GUID{0x23170F69u, 0x40C1u, 0x278Au, {0x00, 0x00, 0x00, group, 0x00, id, 0x00, 0x00}};
}
inline constexpr GUID IID_ISeekableInStream = MakeSevenZipIid(0x03, 0x03);
inline constexpr GUID IID_ISeekableOutStream = MakeSevenZipIid(0x03, 0x04);
inline constexpr GUID IID_IStreamSize = MakeSevenZipIid(0x03, 0x06);
inline constexpr GUID IID_IObjectBase = {0x00000000u, 0x0000u, 0x0000u,
                                         {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool SameIid(const GUID& a, const GUID& b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  for (unsigned i = 0; i < sizeof(GUID); ++i)
    if (pa[i] != pb[i]) return false;
  return true;
}

// The first three entries of every table (IUnknown's shape).
struct IObjectBase {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IObjectBase() = default;
};

// Stream origins for Seek.
enum : uint32_t { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

struct ISeekableInStream : IObjectBase {
  // Reads up to `size` bytes; *processed (may be null) gets the count read,
  // 0 at end of data. Returns S_OK or a failure.
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;

 protected:
  ~ISeekableInStream() = default;
};

struct IStreamSize : IObjectBase {
  virtual HRESULT GetSize(uint64_t* size) = 0;

 protected:
  ~IStreamSize() = default;
};

struct ISequentialOutStream : IObjectBase {
  // May take fewer than `size` bytes on S_OK only when the implementation
  // says so; callers loop until everything is taken.
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;

 protected:
  ~ISequentialOutStream() = default;
};

struct ISeekableOutStream : ISequentialOutStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t newSize) = 0;

 protected:
  ~ISeekableOutStream() = default;
};

// Progress of one folder's decoding. inSize: bytes the reporting coder has
// consumed; outSize: unpacked bytes it has produced, both since the folder
// began; either may be null. A result other than S_OK stops the coder.
struct IProgressSink : IObjectBase {
  virtual HRESULT ReportProgress(const uint64_t* inSize, const uint64_t* outSize) = 0;

 protected:
  ~IProgressSink() = default;
};

// Source of passwords for coders that take one (none of the supported ones).
struct IPasswordSource : IObjectBase {
  virtual HRESULT QueryPassword(char16_t** password) = 0;

 protected:
  ~IPasswordSource() = default;
};

// Owns one counted reference. Move-only.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  explicit RefPtr(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  RefPtr(const RefPtr&) = delete;
  RefPtr& operator=(const RefPtr&) = delete;
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~RefPtr() { reset(); }

  void reset(T* object = nullptr) {
    if (object) object->AddRef();
    T* old = std::exchange(object_, object);
    if (old) old->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace unpack7z
