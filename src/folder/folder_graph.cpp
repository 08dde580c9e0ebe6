/*
 * Turns a folder's coder list into lookup tables and rejects any shape that is not a single tree.
 * It numbers the streams coder by coder, checks the totals, enters bind pairs and then packed
 * streams, and last walks back from the unbound output. Each step indexes with values that earlier
 * steps have bounded, so their order matters. When the result is false, the graph may be partly
 * filled.
 */
#include "folder/folder_graph.h"

namespace unpack7z {

bool BuildFolderGraph(const Folder& folder, FolderGraph* graph) {
  FolderGraph& g = *graph;
  const size_t numCoders = folder.Coders.size();
  if (numCoders == 0 || numCoders > kMaxFolderCoders) return false;
  uint32_t numIn = 0;
  uint32_t numOut = 0;
  for (size_t c = 0; c < numCoders; ++c) {
    const CoderInfo& coder = folder.Coders[c];
    // Comparing with the room left cannot overflow as a sum could: with numIn at 60, a count of 5
    // fails against 4. The limit also keeps indices within int8_t.
    if (coder.NumInStreams == 0 || coder.NumOutStreams == 0 ||
        coder.NumInStreams > kMaxFolderStreams - numIn ||
        coder.NumOutStreams > kMaxFolderStreams - numOut)
      return false;
    g.FirstInStream[c] = static_cast<uint8_t>(numIn);
    g.FirstOutStream[c] = static_cast<uint8_t>(numOut);
    for (uint32_t i = 0; i < coder.NumInStreams; ++i) g.CoderOfInStream[numIn++] = static_cast<uint8_t>(c);
    for (uint32_t o = 0; o < coder.NumOutStreams; ++o)
      g.CoderOfOutStream[numOut++] = static_cast<uint8_t>(c);
  }
  g.NumInStreams = numIn;
  g.NumOutStreams = numOut;
  // At least one coder with one out-stream was counted, so numOut - 1 cannot wrap.
  if (folder.BindPairs.size() != numOut - 1) return false;
  // Together with the duplicate checks below, this total means no in-stream is left unfed.
  if (folder.PackedStreams.size() + folder.BindPairs.size() != numIn) return false;

  g.InStreamPair.fill(FolderGraph::kNone);
  g.InStreamPacked.fill(FolderGraph::kNone);
  g.OutStreamPair.fill(FolderGraph::kNone);
  for (size_t p = 0; p < folder.BindPairs.size(); ++p) {
    const BindPair& pair = folder.BindPairs[p];
    if (pair.InIndex >= numIn || pair.OutIndex >= numOut) return false;
    if (g.InStreamPair[pair.InIndex] != FolderGraph::kNone ||
        g.OutStreamPair[pair.OutIndex] != FolderGraph::kNone)
      return false;
    g.InStreamPair[pair.InIndex] = static_cast<int8_t>(p);
    g.OutStreamPair[pair.OutIndex] = static_cast<int8_t>(p);
  }
  for (size_t k = 0; k < folder.PackedStreams.size(); ++k) {
    const uint32_t in = folder.PackedStreams[k];
    if (in >= numIn || g.InStreamPair[in] != FolderGraph::kNone ||
        g.InStreamPacked[in] != FolderGraph::kNone)
      return false;
    g.InStreamPacked[in] = static_cast<int8_t>(k);
  }
  // numOut - 1 distinct out-streams are taken, so exactly one is left.
  for (uint32_t out = 0; out < numOut; ++out)
    if (g.OutStreamPair[out] == FolderGraph::kNone) g.MainOutStream = out;

  // Depth-first from the coder that makes the output, through the coders
  // feeding each of its in-streams: every coder must be reached, and none
  // while it is on the path (a cycle). Depth is at most the coder count.
  enum : uint8_t { kUnseen, kOnPath, kDone };
  std::array<uint8_t, kMaxFolderCoders> state{};
  const auto visit = [&](auto& self, uint32_t coder) -> bool {
    if (state[coder] == kOnPath) return false;
    if (state[coder] == kDone) return true;
    state[coder] = kOnPath;
    for (uint32_t i = 0; i < folder.Coders[coder].NumInStreams; ++i) {
      const int pair = g.InStreamPair[g.FirstInStream[coder] + i];
      if (pair != FolderGraph::kNone &&
          !self(self, g.CoderOfOutStream[folder.BindPairs[pair].OutIndex]))
        return false;
    }
    state[coder] = kDone;
    return true;
  };
  if (!visit(visit, g.CoderOfOutStream[g.MainOutStream])) return false;
  // Two coders that feed only each other, beside a third that makes the output, pass the counts
  // above; the walk never reaches them, so they stay kUnseen and fail here.
  for (size_t c = 0; c < numCoders; ++c)
    if (state[c] != kDone) return false;
  return true;
}

}  // namespace unpack7z
