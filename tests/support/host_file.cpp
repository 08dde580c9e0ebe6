/*
 * Opens a file with CreateFile, passes its handle on in the form a request takes, and reads
 * through that same handle; two helpers write and read whole files. A failed open is not reported
 * here, so callers check IsOpen first.
 */
#include "support/host_file.h"

#include <gtest/gtest.h>

#include <fstream>

namespace unpack7z::test {

HostFile::HostFile(const std::filesystem::path& path) {
#ifdef _WIN32
  handle_ = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
  handle_ = CreateFileA(path.string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#endif
}

HostFile::~HostFile() {
  if (IsOpen()) CloseHandle(handle_);
}

Unpack7zFileHandle HostFile::ForRequest() const {
#ifdef _WIN32
  return handle_;
#else
  return reinterpret_cast<intptr_t>(handle_);
#endif
}

std::vector<uint8_t> HostFile::ReadAt(uint64_t offset, uint32_t size) const {
  // SetFilePointer takes the offset in two halves: 0x100000005 becomes high 1 and low 5.
  LONG high = static_cast<LONG>(offset >> 32);
  SetFilePointer(handle_, static_cast<LONG>(offset), &high, FILE_BEGIN);
  std::vector<uint8_t> bytes(size);
  DWORD read = 0;
  if (!ReadFile(handle_, bytes.data(), size, &read, nullptr)) return {};
  // Near the end of the file fewer bytes arrive, and the result shrinks to match.
  bytes.resize(read);
  return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function only; the calling test continues.
  ASSERT_TRUE(out.good()) << path;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace unpack7z::test
