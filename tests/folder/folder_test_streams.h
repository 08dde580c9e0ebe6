// What the folder decoder's tests hand it: the archive as bytes, an output
// and a progress sink that collect what they get, each noting the threads
// it was called on, and a chain of Copy coders to decode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/stream_interfaces.h"
#include "folder/folder.h"

namespace unpack7z::test {

using ThreadSet = std::set<std::thread::id>;

// The archive as the decoder sees it: a seekable stream over bytes.
class BytesInStream final : public ISeekableInStream {
 public:
  explicit BytesInStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    readers.insert(std::this_thread::get_id());  // reads come under the decoder's lock
    const size_t n = position_ >= bytes_.size()
                         ? 0
                         : std::min<size_t>(size, bytes_.size() - static_cast<size_t>(position_));
    if (n) std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    if (processed) *processed = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    EXPECT_EQ(origin, kSeekSet) << "packed reads always seek from the beginning";
    position_ = static_cast<uint64_t>(offset);
    if (newPosition) *newPosition = position_;
    return S_OK;
  }
  ThreadSet readers;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

// Collects the output; a test can cut writes short or fail them.
class CollectingOutStream final : public ISequentialOutStream {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.push_back(std::this_thread::get_id());
    if (failAfter != SIZE_MAX && bytes.size() >= failAfter) return failWith;
    const uint32_t n = maxPerWrite ? std::min(size, maxPerWrite) : size;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    if (processed) *processed = n;
    return S_OK;
  }
  ThreadSet Writers() const { return ThreadSet(threads.begin(), threads.end()); }

  std::vector<uint8_t> bytes;
  std::vector<std::thread::id> threads;
  uint32_t maxPerWrite = 0;
  size_t failAfter = SIZE_MAX;
  HRESULT failWith = E_ABORT;

 private:
  std::mutex mutex_;
};

// Collects the unpacked sizes reported; a test can answer with a stop.
class RecordingProgress final : public IProgressSink {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReportProgress(const uint64_t*, const uint64_t* outSize) override {
    threads.push_back(std::this_thread::get_id());
    if (outSize) outSizes.push_back(*outSize);
    return outSizes.size() >= stopAt ? answer : S_OK;
  }
  ThreadSet Reporters() const { return ThreadSet(threads.begin(), threads.end()); }

  std::vector<std::thread::id> threads;
  std::vector<uint64_t> outSizes;
  size_t stopAt = SIZE_MAX;
  HRESULT answer = E_ABORT;
};

inline CoderInfo Coder(MethodId method, uint32_t numIn = 1, std::vector<uint8_t> properties = {}) {
  CoderInfo coder;
  coder.Method = method;
  coder.NumInStreams = numIn;
  coder.Properties = std::move(properties);
  return coder;
}

// n Copy coders in a chain: coder i's input is coder i+1's output, the last
// one reads the packed stream.
inline Folder CopyChain(size_t n, uint64_t size) {
  Folder folder;
  for (size_t i = 0; i < n; ++i) {
    folder.Coders.push_back(Coder(kMethodCopy));
    folder.UnpackSizes.push_back(size);
  }
  for (uint32_t i = 0; i + 1 < n; ++i) folder.BindPairs.push_back({i, i + 1});
  folder.PackedStreams.push_back(static_cast<uint32_t>(n - 1));
  return folder;
}

}  // namespace unpack7z::test
