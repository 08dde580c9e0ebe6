// A file opened for reading only, shared by the setup program and the
// unpack7z command: the handle a host lends the library, with the random
// access that finding the configuration block needs. The setup program
// cannot link the command's code, so this lives beside the configuration
// block's reader, which both build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "executable_image.h"
#include "unpack7z.h"

namespace unpack7z_setup {

class ReadOnlyFile : public FileReader {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile() override;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path` (others may read it meanwhile) and learns its size. False
  // when either fails: errno (GetLastError on Windows) then says why, and
  // IsOpen tells which. A file opened once stays open until the owner goes;
  // call Open once.
  bool Open(const char* path);
#ifdef _WIN32
  bool Open(const wchar_t* path);
#endif

  bool IsOpen() const;
  // The handle or descriptor, still owned here: it must outlive whatever
  // borrows it (the library, until FinishExtraction).
  Unpack7zFileHandle Handle() const;

  uint64_t Size() const override { return size_; }  // as Open found it
  // Exactly `size` bytes at `position`; false on an error or the file's end.
  bool ReadAt(uint64_t position, void* buffer, size_t size) override;

 private:
  bool LearnSize();

#ifdef _WIN32
  void* handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(-1));  // INVALID_HANDLE_VALUE
#else
  int fd_ = -1;
#endif
  uint64_t size_ = 0;
};

}  // namespace unpack7z_setup
