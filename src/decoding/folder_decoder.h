// The folder decoder: decodes one 7z folder, running every coder on a
// worker thread of its own, connected by bounded in-memory pipes.
#pragma once

#include <cstdint>
#include <memory>

#include "decoding/archive_database.h"
#include "decoding/interfaces.h"

namespace unpack7z {

class CFolderDecoder {
 public:
  explicit CFolderDecoder(bool multiThreaded);
  ~CFolderDecoder();  // joins every thread the decode started
  CFolderDecoder(const CFolderDecoder&) = delete;
  CFolderDecoder& operator=(const CFolderDecoder&) = delete;

  // Decodes `folder`, whose packed streams lie back to back from
  // `startPosition` in `archive` with the sizes at packSizes[0..n). Each read
  // of `archive` is a Seek from the beginning and a Read, made under one
  // lock. The unpacked bytes go, in order and exactly once, to `output`'s
  // Write, on the thread of the coder that produces them; that coder's
  // progress reaches `progress` (may be null) on the calling thread while
  // the coder waits.
  //
  // Returns S_OK when the whole folder was decoded; E_ABORT or any other
  // failure of `output` or `progress`, unchanged; E_NOTIMPL for an
  // unsupported method; E_OUTOFMEMORY when a buffer cannot be had; S_FALSE
  // for damaged data. `archive`, `output` and `progress` are borrowed and
  // are not touched after the call returns.
  HRESULT DecodeFolder(ISeekableInStream* archive, uint64_t startPosition,
                       const uint64_t* packSizes, const Folder& folder,
                       ISequentialOutStream* output, IProgressSink* progress,
                       IPasswordSource* password);

 private:
  struct Run;
  bool multiThreaded_;
  std::unique_ptr<Run> run_;
};

}  // namespace unpack7z
