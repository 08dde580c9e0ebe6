// The write stream a folder is decoded into: it cuts the folder's continuous
// run of unpacked bytes into its items' files.
//
// Each item's file is created below the destination directory when its first
// byte arrives (after the free-space guard, or the host, agreed), receives
// exactly the item's Size bytes, is checked against the item's CRC-32,
// stamped with the item's times and closed; the stream then moves on to the
// next item that has data. The host is polled for cancellation before every
// piece written.
//
// One stream serves a whole extraction and is re-armed with BeginFolder for
// each folder. BeginFolder and the accessors run on the thread that drives
// the extraction, Write on the decoder's output thread; the folder decode
// never lets the two overlap, so there is no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive_database.h"
#include "common/stream_interfaces.h"
#include "fs/destination_file.h"
#include "unpack7z.h"

namespace unpack7z {

// The writer every byte of an item goes through: it forwards to the item's
// file and folds exactly the bytes the file took into the CRC register.
// Lives inside CFileSequenceOutStream; its count is never what frees it.
class CCrcPassThroughStream final : public ISequentialOutStream {
 public:
  CCrcPassThroughStream() = default;
  ~CCrcPassThroughStream() = default;
  CCrcPassThroughStream(const CCrcPassThroughStream&) = delete;
  CCrcPassThroughStream& operator=(const CCrcPassThroughStream&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override;  // E_NOINTERFACE always
  ULONG AddRef() override;
  ULONG Release() override;  // a member object: never frees itself
  // One write of Target (at most MaxWriteChunkSize bytes). *processed (may
  // be null) gets the count Target reports written, also on failure; the
  // result is Target's. E_FAIL without a Target.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;

  uint32_t RefCount = 0;
  RefPtr<CDestinationFileStream> Target;  // the only lasting reference: reset closes the file
  uint32_t CrcRegister = 0xFFFFFFFFu;
};

class CFileSequenceOutStream final : public ISequentialOutStream {
 public:
  // The host objects (either may be null) are borrowed, never counted, and
  // must outlive the stream.
  CFileSequenceOutStream(IExtractionCallback* callback, IDiskSpaceHandler* diskSpaceHandler);
  CFileSequenceOutStream(const CFileSequenceOutStream&) = delete;
  CFileSequenceOutStream& operator=(const CFileSequenceOutStream&) = delete;

  // Answers E_NOINTERFACE for every identifier; *out is left untouched.
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;  // at zero, closes a file still held and frees the stream

  // Takes the next `size` bytes of the folder. On S_OK all of them went to
  // their items' files and *processed (may be null) gets `size`. Otherwise
  // *processed is not written and the result says why:
  //   E_ABORT  the host asked to stop, or free space was short and the host
  //            did not agree to go on (no file is created then);
  //   E_FAIL   an item's file could not be created (name refused or too long
  //            for the path buffers, creation failed), an item's CRC-32 did
  //            not match (the file keeps its bytes, stays held, gets no
  //            times, and CurrentItem stays on it), or bytes arrived with no
  //            item left to take them (nothing is written for them);
  //   E_OUTOFMEMORY  no memory for the file object;
  //   other    the system error of a failed file write; what was written
  //            stays in the file, which stays open.
  // LastFailure then says why in full.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  // The table's fifth entry: the same as Write.
  virtual HRESULT WritePart(const void* data, uint32_t size, uint32_t* processed);

  // Re-arms the stream for a folder whose first item with data is
  // `firstItem` of `*items`. Closes, unchecked and unstamped, a file still
  // held from the previous folder. `destinationDirectory` (8-bit, NUL-
  // terminated) and `items` are borrowed until the next BeginFolder or the
  // release; the item is not looked at until its first byte arrives.
  void BeginFolder(const char* destinationDirectory, int32_t firstItem,
                   const std::vector<ArchiveItem>* items);

  // How the stream moves from item to item, for the driver to follow: after
  // an item's last byte it goes on to the first item from `from` on that is
  // not a directory and has a nonzero size, or to the count when none is
  // left.
  static int32_t NextItemWithData(const std::vector<ArchiveItem>& items, int32_t from);
  // True when decoding the item's folder makes the stream create the item's
  // file: every item with data, and the folder's first item (even of size 0)
  // when the folder has bytes. The driver creates the other files itself.
  static bool CreatesItem(const ArchiveDatabase& db, int32_t index);

  // The file held for the current item (open, or complete but failed its
  // CRC check), or null.
  CDestinationFileStream* CurrentFile() const { return CrcStream_.Target.get(); }

  // Where the stream stands; read by the driver after each folder, written
  // only by the stream.
  //
  // Index in the item list of the item whose file is open, or of the item to
  // open when the next byte arrives; the list's count once the last item with
  // data is complete.
  int32_t CurrentItem = 0;
  // An item's file is open and not yet complete.
  bool FileOpen = false;
  // Bytes written so far into the open file. 64-bit: items of 4 GiB and more
  // are counted to their end.
  uint64_t FileBytesWritten = 0;
  // Why the last failed Write of this folder failed, which its HRESULT says
  // only in part: Cancelled or RefusedByHost (both E_ABORT), NameRefused,
  // Damaged (a CRC mismatch, or bytes beyond the last item), OutOfMemory, or
  // the system's error. Ok while no Write of the folder has failed.
  Result LastFailure;

 private:
  ~CFileSequenceOutStream() = default;  // only Release frees

  HRESULT Fail(HRESULT result, Result why);
  HRESULT OpenCurrentItem();
  HRESULT CompleteCurrentItem();
  void SetItemTimes();
  void AdvanceToNextItemWithData();

  uint32_t RefCount_ = 0;
  const char* DestinationDirectory_ = nullptr;
  const std::vector<ArchiveItem>* Items_ = nullptr;
  CCrcPassThroughStream CrcStream_;  // its Target is the current item's file
  IExtractionCallback* Callback_;
  IDiskSpaceHandler* DiskSpaceHandler_;
};

}  // namespace unpack7z
