#include "decoding/folder_decoder.h"

namespace unpack7z {

struct CFolderDecoder::Run {};

CFolderDecoder::CFolderDecoder(bool multiThreaded) : multiThreaded_(multiThreaded) {}
CFolderDecoder::~CFolderDecoder() = default;

HRESULT CFolderDecoder::DecodeFolder(ISeekableInStream*, uint64_t, const uint64_t*, const Folder&,
                                     ISequentialOutStream*, IProgressSink*, IPasswordSource*) {
  (void)multiThreaded_;
  return E_NOTIMPL;
}

}  // namespace unpack7z
