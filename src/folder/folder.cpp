/*
 * Finds a folder's output by scanning its bind pairs afresh on each call, with nothing cached, so
 * both methods work before any FolderGraph has been built.
 */
#include "folder/folder.h"

namespace unpack7z {

uint32_t Folder::MainOutStream() const {
  uint32_t numOutStreams = 0;
  for (const CoderInfo& coder : Coders) numOutStreams += coder.NumOutStreams;
  for (uint32_t out = 0; out < numOutStreams; ++out) {
    bool bound = false;
    for (const BindPair& pair : BindPairs) bound = bound || pair.OutIndex == out;
    if (!bound) return out;
  }
  return 0;
}

uint64_t Folder::UnpackSize() const {
  const uint32_t main = MainOutStream();
  return main < UnpackSizes.size() ? UnpackSizes[main] : 0;
}

}  // namespace unpack7z
