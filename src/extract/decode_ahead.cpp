#include "extract/decode_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "extract/file_sequence_out_stream.h"
#include "folder/coder_methods.h"

namespace unpack7z {
namespace {

// The output stream a folder is decoded into ahead of its turn: keeps the
// bytes and the calls. A request to stop refuses the next write, which ends
// the decode within one of them.
class RecordingOutStream final : public ISequentialOutStream {
 public:
  RecordingOutStream(DecodedFolder& target, const std::atomic<bool>& stop)
      : target_(target), stop_(stop) {}

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override { return --refCount_; }

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (stop_.load(std::memory_order_relaxed)) return E_ABORT;
    if (size > target_.Capacity - target_.Size) {
      // More than the folder's unpack size: let the direct decode say why.
      overflowed_ = true;
      return E_FAIL;
    }
    if (size != 0) {
      try {
        target_.Calls.push_back({RecordedCall::Kind::Write, false, size, 0, 0});
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      std::memcpy(target_.Bytes + target_.Size, data, size);
      target_.Size += size;
    }
    if (processed != nullptr) *processed = size;
    return S_OK;
  }

  bool Overflowed() const { return overflowed_; }

 private:
  DecodedFolder& target_;
  const std::atomic<bool>& stop_;
  bool overflowed_ = false;
  uint32_t refCount_ = 0;
};

// The progress sink of a folder decoded ahead: keeps the reports, in their
// place among the writes (the decoder's writer waits while one is made).
class RecordingProgress final : public IProgressSink {
 public:
  RecordingProgress(DecodedFolder& target, const std::atomic<bool>& stop)
      : target_(target), stop_(stop) {}

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override { return --refCount_; }

  HRESULT ReportProgress(const uint64_t* inSize, const uint64_t* outSize) override {
    if (stop_.load(std::memory_order_relaxed)) return E_ABORT;
    RecordedCall call{RecordedCall::Kind::Progress, inSize != nullptr, 0, 0, 0};
    if (inSize != nullptr) call.InSize = *inSize;
    // The bridge passes a report without an output count over; so does the replay.
    if (outSize == nullptr) return S_OK;
    call.OutSize = *outSize;
    try {
      target_.Calls.push_back(call);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  DecodedFolder& target_;
  const std::atomic<bool>& stop_;
  uint32_t refCount_ = 0;
};

}  // namespace

// ---- SharedArchiveView ----

HRESULT SharedArchiveView::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

ULONG SharedArchiveView::AddRef() { return ++refCount_; }

ULONG SharedArchiveView::Release() { return --refCount_; }

HRESULT SharedArchiveView::Read(void* data, uint32_t size, uint32_t* processed) {
  uint32_t got = 0;
  HRESULT result;
  {
    std::lock_guard<std::mutex> guard(*lock_);
    result = archive_->Seek(static_cast<int64_t>(position_), kSeekSet, nullptr);
    if (result == S_OK) result = archive_->Read(data, size, &got);
  }
  position_ += got;
  if (processed != nullptr) *processed = got;
  return result;
}

HRESULT SharedArchiveView::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  uint64_t base = 0;
  if (origin == kSeekCur) {
    base = position_;
  } else if (origin == kSeekEnd) {
    std::lock_guard<std::mutex> guard(*lock_);
    uint64_t end = 0;
    if (HRESULT hr = archive_->Seek(0, kSeekEnd, &end); hr != S_OK) return hr;
    base = end;
  } else if (origin != kSeekSet) {
    return E_INVALIDARG;
  }
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) >= base) return E_INVALIDARG;
  position_ = base + static_cast<uint64_t>(offset);
  if (newPosition != nullptr) *newPosition = position_;
  return S_OK;
}

// ---- FifoArena ----

bool FifoArena::Allocate(size_t capacity) {
  memory_.reset(new (std::nothrow) uint8_t[capacity]);
  capacity_ = memory_ ? capacity : 0;
  return memory_ != nullptr;
}

size_t FifoArena::Place(size_t size) const {
  if (live_.empty()) return size <= capacity_ ? 0 : SIZE_MAX;
  const size_t oldest = live_.front().Offset;
  const size_t newestEnd = live_.back().Offset + live_.back().Size;
  if (live_.back().Offset >= oldest) {  // in use: [oldest, newestEnd)
    if (size <= capacity_ - newestEnd) return newestEnd;
    return size <= oldest ? 0 : SIZE_MAX;
  }
  // In use: [oldest, capacity) and [0, newestEnd).
  return size <= oldest - newestEnd ? newestEnd : SIZE_MAX;
}

bool FifoArena::Fits(size_t size) const { return Place(size) != SIZE_MAX; }

uint8_t* FifoArena::Take(size_t size) {
  const size_t offset = Place(size);
  live_.push_back({offset, size});
  return memory_.get() + offset;
}

void FifoArena::ReleaseOldest() { live_.pop_front(); }

// ---- replay and plan ----

bool DecodesAhead(const Folder& folder) {
  return folder.Coders.size() == 1 && folder.Coders[0].Method != kMethodCopy &&
         folder.UnpackSize() <= kDecodeAheadFolderBytes;
}

Result ReplayRecordedCalls(const DecodedFolder& decoded, size_t first, size_t last,
                           ISequentialOutStream* output, IProgressSink* progress) {
  size_t offset = 0;
  for (size_t k = 0; k < first; ++k)
    if (decoded.Calls[k].Call == RecordedCall::Kind::Write) offset += decoded.Calls[k].WriteSize;
  for (size_t k = first; k < last; ++k) {
    const RecordedCall& call = decoded.Calls[k];
    if (call.Call == RecordedCall::Kind::Progress) {
      if (progress == nullptr) continue;
      if (HRESULT hr =
              progress->ReportProgress(call.HasInSize ? &call.InSize : nullptr, &call.OutSize);
          hr != S_OK)
        return ResultFromHresult(hr);
      continue;
    }
    // As the decoder's output side writes: until all is taken, or a failure.
    uint32_t done = 0;
    while (done < call.WriteSize) {
      uint32_t processed = 0;
      const uint32_t want = call.WriteSize - done;
      if (HRESULT hr = output->Write(decoded.Bytes + offset + done, want, &processed);
          hr != S_OK)
        return ResultFromHresult(hr);
      if (processed == 0 || processed > want) return Result::System(0);
      done += processed;
    }
    offset += call.WriteSize;
  }
  return Status::Ok;
}

int32_t NextItemAfterFolder(const ArchiveDatabase& db, int32_t item, int32_t folder) {
  const int32_t count = static_cast<int32_t>(db.Items.size());
  while (item < count && db.ItemFolder[item] == folder) ++item;
  return CFileSequenceOutStream::NextItemWithData(db.Items, item);
}

std::vector<int32_t> PlannedFolderOrder(const ArchiveDatabase& db, int32_t firstDataItem) {
  std::vector<int32_t> order;
  const int32_t count = static_cast<int32_t>(db.Items.size());
  int32_t item = firstDataItem;
  while (item >= 0 && item < count) {
    const int32_t folder = db.ItemFolder[item];
    if (folder < 0 || static_cast<size_t>(folder) >= db.Folders.size() ||
        static_cast<size_t>(folder) >= db.FolderFirstItem.size() ||
        static_cast<size_t>(folder) >= db.FolderFirstPackStream.size())
      break;
    order.push_back(folder);
    const int32_t next = NextItemAfterFolder(db, item, folder);
    if (next <= item) break;
    item = next;
  }
  return order;
}

// ---- DecodeAhead ----

DecodeAhead::DecodeAhead(const ArchiveDatabase& database, std::vector<int32_t> order,
                         ISeekableInStream* archive, std::mutex* archiveLock,
                         IPasswordSource* password, size_t bound, unsigned threads,
                         MemoryBudget* budget)
    : database_(database),
      order_(std::move(order)),
      archive_(archive),
      archiveLock_(archiveLock),
      password_(password),
      bound_(bound),
      threadCount_(threads),
      budget_(budget) {}

DecodeAhead::~DecodeAhead() { Stop(); }

bool DecodeAhead::Start() {
  if (!arenaClaim_.Claim(budget_, bound_) || !arena_.Allocate(bound_)) {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_ = true;
    return false;
  }
  try {
    threads_.reserve(threadCount_);
    for (unsigned t = 0; t < threadCount_; ++t) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
      }
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        throw;
      }
    }
  } catch (...) {
    // The threads that did start do the work.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (threads_.empty()) disabled_ = true;
  return !threads_.empty();
}

void DecodeAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    disabled_ = true;
  }
  stopRequested_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

std::unique_ptr<DecodedFolder> DecodeAhead::Take(int32_t folder) {
  std::unique_ptr<DecodedFolder> decoded;
  bool leftThePlan = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!disabled_) {
      if (taken_ < order_.size() && order_[taken_] == folder) {
        changed_.wait(lock, [this] {
          return (!slots_.empty() && slots_.front().Done) || (slots_.empty() && running_ == 0);
        });
        ++taken_;
        if (!slots_.empty()) {
          decoded = std::move(slots_.front().Decoded);
          slots_.pop_front();
        } else {
          ++assigned_;  // ended threads take up nothing more
        }
      } else {
        leftThePlan = true;
      }
    }
  }
  // Only a damaged archive leaves the plan; it goes on without help.
  if (leftThePlan) Stop();
  if (decoded && decoded->Folder != folder) Return(std::move(decoded));
  if (!decoded) {
    decoded = std::make_unique<DecodedFolder>();
    decoded->Folder = folder;
  }
  return decoded;
}

void DecodeAhead::Return(std::unique_ptr<DecodedFolder> decoded) {
  if (!decoded || !decoded->HoldsRoom) return;
  {
    // Folders are taken, and so given back, in the order their room was.
    std::lock_guard<std::mutex> lock(mutex_);
    arena_.ReleaseOldest();
  }
  changed_.notify_all();
}

void DecodeAhead::DecodeOne(CFolderDecoder& decoder, ISeekableInStream* archive,
                            DecodedFolder& decoded) {
  const Folder& folder = database_.Folders[decoded.Folder];
  const uint32_t firstPack = database_.FolderFirstPackStream[decoded.Folder];
  const uint64_t start = database_.DataStartPosition + database_.PackStreamStart[firstPack];
  RecordingOutStream output(decoded, stopRequested_);
  RecordingProgress progress(decoded, stopRequested_);
  const Result result = decoder.DecodeFolder(archive, start, &database_.PackSizes[firstPack],
                                             folder, &output, &progress, password_);
  // Memory short here may be this side's alone: the direct decode, with
  // this side's memory given back, decides.
  if (result == Status::OutOfMemory || output.Overflowed() ||
      stopRequested_.load(std::memory_order_relaxed)) {
    decoded.Calls.clear();
    decoded.OutOfMemory = result == Status::OutOfMemory;
    return;
  }
  decoded.Outcome = result;
  decoded.Direct = false;
}

void DecodeAhead::Run() {
  // A decoder of this thread's own, which decodes the folders it is given
  // (DecodesAhead) here, without threads or pipes.
  SharedArchiveView archive(archive_, archiveLock_);
  std::unique_ptr<CFolderDecoder> decoder;
  try {
    decoder = std::make_unique<CFolderDecoder>(false);
  } catch (...) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (decoder) {
    // Positions are taken up in order together with their room, so that
    // what holds the room is always ahead of the caller, never behind a
    // folder that waits for it.
    bool eligible = false;
    size_t size = 0;
    changed_.wait(lock, [&] {
      if (stopping_ || assigned_ >= order_.size()) return true;
      const Folder& folder = database_.Folders[order_[assigned_]];
      eligible = DecodesAhead(folder) && folder.UnpackSize() <= bound_;
      size = eligible ? static_cast<size_t>(folder.UnpackSize()) : 0;
      return !eligible || arena_.Fits(size);
    });
    if (stopping_ || assigned_ >= order_.size()) break;
    // The folder's coders are declared before any is built; without room
    // for them the folder is the driver's.
    BudgetClaim coders;
    if (eligible)
      eligible = coders.Claim(budget_, FolderMemoryUse(database_.Folders[order_[assigned_]]));
    std::unique_ptr<DecodedFolder> decoded(new (std::nothrow) DecodedFolder);
    Slot* slot = nullptr;
    try {
      slot = &slots_.emplace_back();
    } catch (...) {
      break;  // the caller decodes the rest
    }
    const size_t position = assigned_++;
    if (decoded) {
      decoded->Folder = order_[position];
      if (eligible) {
        decoded->Bytes = arena_.Take(size);
        decoded->HoldsRoom = true;
        decoded->Capacity = size;
      }
    }
    lock.unlock();
    if (decoded && eligible) DecodeOne(*decoder, &archive, *decoded);
    coders.Release();
    lock.lock();
    slot->Decoded = std::move(decoded);
    slot->Done = true;
    changed_.notify_all();
  }
  --running_;
  lock.unlock();
  changed_.notify_all();
}

}  // namespace unpack7z
