// The rules a folder's coder graph must follow, checked in one place for the
// header reader and the folder decoder alike, and the wiring they yield.
#pragma once

#include <array>
#include <cstdint>

#include "folder/folder.h"

namespace unpack7z {

// Per-folder limits of the coder graph.
inline constexpr uint32_t kMaxFolderCoders = 64;
inline constexpr uint32_t kMaxFolderStreams = 64;  // on each side, folder-wide

// Where each stream of a folder comes from and goes to.
struct FolderGraph {
  static constexpr int8_t kNone = -1;
  uint32_t NumInStreams = 0;
  uint32_t NumOutStreams = 0;
  uint32_t MainOutStream = 0;  // the one out-stream no bind pair takes
  std::array<uint8_t, kMaxFolderCoders> FirstInStream{};
  std::array<uint8_t, kMaxFolderCoders> FirstOutStream{};
  std::array<uint8_t, kMaxFolderStreams> CoderOfInStream{};
  std::array<uint8_t, kMaxFolderStreams> CoderOfOutStream{};
  std::array<int8_t, kMaxFolderStreams> InStreamPair{};    // bind pair feeding it, or kNone
  std::array<int8_t, kMaxFolderStreams> InStreamPacked{};  // packed stream feeding it, or kNone
  std::array<int8_t, kMaxFolderStreams> OutStreamPair{};   // bind pair taking it, or kNone
};

// True when the coders form one tree: 1 to kMaxFolderCoders coders with 1 to
// kMaxFolderStreams streams on each side in all, every in-stream fed exactly
// once (by a bind pair or a packed stream), every out-stream but one taken
// by exactly one bind pair, and every coder feeding the one left over (which
// also rules out cycles). Fills *graph then; unpack sizes are not looked at.
bool BuildFolderGraph(const Folder& folder, FolderGraph* graph);

}  // namespace unpack7z
