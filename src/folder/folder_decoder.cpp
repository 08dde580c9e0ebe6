#include "folder/folder_decoder.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "folder/coder_pipe.h"
#include "folder/coder_methods.h"
#include "folder/doorbell.h"
#include "folder/folder_graph.h"
#include "folder/worker_pool.h"

namespace unpack7z {
namespace {

// Reads of packed streams: the range a coder decodes from. A quarter MiB
// keeps the system calls few (a thousand for 256 MB) and the buffer small.
constexpr size_t kPackedReadSize = 256 * 1024;
// Progress goes to the calling thread at most once per this many output
// bytes, and once when the output is complete, so that small pieces do not
// multiply the round trips.
constexpr uint64_t kProgressStep = 1u << 20;

// What decides a folder's result.
//
// The first real failure decides. Once the coder that makes the folder's
// output has produced all of it, a failure of a producer on bytes nobody
// needed changes nothing; a failure of the output stream or the progress
// sink still counts until the last byte is out.
class FolderOutcome {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = Status::Ok;
    outputProduced_ = outputComplete_ = false;
  }

  // A stage that stopped. Statuses that only say "stopped because of
  // another" carry no reason of their own.
  void RecordStage(Status status) {
    if (status == Status::Ok || status == Status::InputFailed || status == Status::OutputFailed ||
        status == Status::OutputClosed)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.Ok() && !outputProduced_) failure_ = status;
  }
  // A packed read that failed: the archive stream's result.
  void RecordInputFailure(Result result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.Ok() && !outputProduced_) failure_ = result;
  }
  // The output stream's or the progress sink's refusal.
  void RecordOutputFailure(Result result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.Ok() && !outputComplete_) failure_ = result;
  }
  void MarkOutputProduced() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputProduced_ = true;
  }
  void MarkOutputComplete() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputProduced_ = outputComplete_ = true;
  }

  Result Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.Ok() && !outputComplete_) return Status::Damaged;  // no stage said why
    return failure_;
  }

 private:
  std::mutex mutex_;
  Result failure_;
  bool outputProduced_ = false;
  bool outputComplete_ = false;
};

// Carries progress reports from the thread that writes the folder's output
// to the calling thread, which makes the host call while the writer waits
// for the answer.
class ProgressRelay {
 public:
  explicit ProgressRelay(Doorbell& callerBell) : callerBell_(callerBell) {}

  void Begin(IProgressSink* sink, bool direct) {
    sink_ = sink;
    direct_ = direct;
  }

  // Writer side: the sink's answer.
  HRESULT Report(const uint64_t* inSize, const uint64_t* outSize) {
    if (!sink_) return S_OK;
    if (direct_) return sink_->ReportProgress(inSize, outSize);
    inSize_ = inSize;
    outSize_ = outSize;
    pending_.store(true, std::memory_order_release);
    callerBell_.Ring();
    while (pending_.load(std::memory_order_acquire)) answered_.Wait();
    return answer_;
  }

  // Calling-thread side: answers the report waiting, if there is one.
  void Serve() {
    if (!pending_.load(std::memory_order_acquire)) return;
    answer_ = sink_->ReportProgress(inSize_, outSize_);
    pending_.store(false, std::memory_order_release);
    answered_.Ring();
  }

 private:
  Doorbell& callerBell_;
  Doorbell answered_;
  IProgressSink* sink_ = nullptr;
  bool direct_ = false;
  std::atomic<bool> pending_{false};
  const uint64_t* inSize_ = nullptr;
  const uint64_t* outSize_ = nullptr;
  HRESULT answer_ = S_OK;
};

// A packed stream of the folder, read through the shared archive stream:
// each read is a seek from the beginning and a read, under the folder's lock.
// The same lock serves reads anywhere in the stream, from any thread.
class PackedStreamSource final : public IByteSource, public IRandomAccessInput {
 public:
  void Begin(ISeekableInStream* archive, std::mutex* archiveLock, uint64_t start, uint64_t size,
             FolderOutcome* outcome) {
    archive_ = archive;
    lock_ = archiveLock;
    start_ = position_ = start;
    size_ = remaining_ = size;
    outcome_ = outcome;
  }

  IRandomAccessInput* RandomAccess() override { return this; }
  uint64_t Size() const override { return size_; }

  bool ReadAt(uint64_t offset, uint8_t* data, size_t size, size_t* got) override {
    *got = 0;
    if (offset >= size_) return true;
    size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    std::lock_guard<std::mutex> guard(*lock_);
    while (*got < size) {
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(size - *got, 0x80000000u));
      if (HRESULT hr = archive_->Seek(static_cast<int64_t>(start_ + offset + *got), kSeekSet,
                                      nullptr);
          hr != S_OK)
        return Fail(ResultFromHresult(hr));
      uint32_t read = 0;
      if (HRESULT hr = archive_->Read(data + *got, want, &read); hr != S_OK)
        return Fail(ResultFromHresult(hr));
      if (read > want) return Fail(Result::System(0));
      if (read == 0) break;  // a short archive
      *got += read;
    }
    return true;
  }

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    *begin = *end = nullptr;
    if (remaining_ == 0) return true;
    // Kept from folder to folder; grown to what this stream can use.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining_, kPackedReadSize));
    if (capacity_ < wanted) {
      buffer_.reset(new (std::nothrow) uint8_t[wanted]);
      capacity_ = buffer_ ? wanted : 0;
      if (!buffer_) return Fail(Status::OutOfMemory);
    }
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining_, capacity_));
    uint32_t got = 0;
    {
      std::lock_guard<std::mutex> guard(*lock_);
      if (HRESULT hr = archive_->Seek(static_cast<int64_t>(position_), kSeekSet, nullptr);
          hr != S_OK)
        return Fail(ResultFromHresult(hr));
      if (HRESULT hr = archive_->Read(buffer_.get(), want, &got); hr != S_OK)
        return Fail(ResultFromHresult(hr));
    }
    if (got > want) return Fail(Result::System(0));
    // A short archive ends the stream here; the coder sees the truncation.
    if (got == 0) remaining_ = 0;
    position_ += got;
    remaining_ -= got;
    *begin = buffer_.get();
    *end = buffer_.get() + got;
    return true;
  }

 private:
  bool Fail(Result result) {
    outcome_->RecordInputFailure(result);
    return false;
  }

  ISeekableInStream* archive_ = nullptr;
  std::mutex* lock_ = nullptr;
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t remaining_ = 0;
  FolderOutcome* outcome_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
};

class PipeSink final : public IStageSink {
 public:
  explicit PipeSink(CoderPipe& pipe) : pipe_(pipe) {}
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    return pipe_.Put(data, size);
  }

 private:
  CoderPipe& pipe_;
};

// A pipe with both of its ends, kept from folder to folder.
struct PipeSlot {
  std::unique_ptr<CoderPipe> Pipe;
  CoderPipeSource Source;
  PipeSink Sink;

  explicit PipeSlot(std::unique_ptr<CoderPipe> pipe)
      : Pipe(std::move(pipe)), Source(*Pipe), Sink(*Pipe) {}
};

// The folder's output: the caller's stream, then a progress report once a
// step's worth has been written since the last one. The report for the last
// bytes is kept for the calling thread to make once every thread of the
// folder is done: it is the same call in the same place among the host
// calls, without a round trip between threads for every folder.
class OutputSink final : public IStageSink {
 public:
  struct FinalReport {
    bool Pending = false;
    bool HasInSize = false;
    uint64_t InSize = 0;
    uint64_t OutSize = 0;
  };

  OutputSink(ProgressRelay& relay, FolderOutcome& outcome) : relay_(relay), outcome_(outcome) {}

  void Begin(ISequentialOutStream* output, uint64_t outSize) {
    output_ = output;
    outSize_ = outSize;
    produced_ = reported_ = 0;
    final_ = {};
  }

  Status Put(const uint8_t* data, size_t size, const uint64_t* inputConsumed) override {
    size_t done = 0;
    while (done < size) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size - done, 0x80000000u));
      uint32_t processed = 0;
      if (HRESULT hr = output_->Write(data + done, piece, &processed); hr != S_OK)
        return Fail(ResultFromHresult(hr));
      // A stream that takes nothing would hold this loop forever.
      if (processed == 0 || processed > piece) return Fail(Result::System(0));
      done += processed;
    }
    produced_ += size;
    if (produced_ >= outSize_) {
      final_ = {true, inputConsumed != nullptr, inputConsumed ? *inputConsumed : 0, produced_};
      return Status::Ok;
    }
    if (produced_ - reported_ < kProgressStep) return Status::Ok;
    reported_ = produced_;
    if (HRESULT hr = relay_.Report(inputConsumed, &produced_); hr != S_OK)
      return Fail(ResultFromHresult(hr));
    return Status::Ok;
  }

  // Read once the folder's threads are done.
  const FinalReport& Final() const { return final_; }

 private:
  Status Fail(Result result) {
    outcome_.RecordOutputFailure(result);
    return Status::OutputFailed;
  }

  ProgressRelay& relay_;
  FolderOutcome& outcome_;
  ISequentialOutStream* output_ = nullptr;
  uint64_t outSize_ = 0;
  uint64_t produced_ = 0;
  uint64_t reported_ = 0;
  FinalReport final_;
};


// The wiring of the folder being decoded: its stages, what each coder reads
// and where it writes, and the pipes and packed-stream readers, which are
// kept for the next folder.
struct FolderWiring {
  FolderWiring(FolderOutcome& outcome, OutputSink& output) : Outcome(outcome), Output(output) {}

  FolderOutcome& Outcome;
  OutputSink& Output;
  std::mutex ArchiveLock;
  std::vector<std::unique_ptr<PipeSlot>> Pipes;
  std::vector<std::unique_ptr<PackedStreamSource>> PackedSources;
  std::vector<std::unique_ptr<HeldStream>> Held;  // one per bind pair, in turn

  const Folder* FolderRecord = nullptr;
  FolderGraph Graph;
  std::vector<std::unique_ptr<ICoderStage>> Stages;
  std::vector<IByteSource*> Inputs;  // one per in-stream, folder-wide order
  std::vector<IStageSink*> Sinks;    // one per coder
  std::vector<int> SinkPipe;         // pipe each coder feeds, or -1 for the output
  int OutputPipe = -1;               // pipe the writer task drains, or -1
  size_t TaskCount = 0;              // the coders, and the writer when there is one
  // The coders take turns on one thread, producers first, each bound
  // stream held whole, when every bound stream fits one pipe block: a pipe
  // would hand such a stream over only once complete, after two thread
  // switches for nothing. A one-task folder then.
  bool InTurn = false;
  std::vector<uint8_t> Order;  // the coders in turn

  // Builds the stages and wires the folder; the output goes through a
  // writer task of its own only where `writerTask` allows. Ok, or the
  // folder's result.
  Result Plan(ISeekableInStream* archive, uint64_t startPosition, const uint64_t* packSizes,
               const Folder& folder, ISequentialOutStream* output, bool writerTask,
               MemoryBudget* budget) {
    FolderRecord = &folder;
    Stages.clear();
    for (const CoderInfo& coder : folder.Coders) {
      const CoderMethod* method = FindCoderMethod(coder.Method);
      if (!method) return Status::Unsupported;
      if (coder.NumOutStreams != 1 || coder.NumInStreams != method->NumInStreams)
        return Status::Unsupported;
    }
    if (!BuildFolderGraph(folder, &Graph) || folder.UnpackSizes.size() != Graph.NumOutStreams)
      return Status::Damaged;
    for (size_t c = 0; c < folder.Coders.size(); ++c) {
      const CoderInfo& coder = folder.Coders[c];
      std::unique_ptr<ICoderStage> stage;
      if (Status s = FindCoderMethod(coder.Method)
                         ->Create(coder, folder.UnpackSizes[Graph.FirstOutStream[c]], &stage);
          s != Status::Ok)
        return s;
      stage->UseBudget(budget);
      Stages.push_back(std::move(stage));
    }

    const size_t numPairs = folder.BindPairs.size();
    InTurn = folder.Coders.size() > 1;
    for (const BindPair& pair : folder.BindPairs)
      InTurn = InTurn && folder.UnpackSizes[pair.OutIndex] <= HeldStream::kCapacity;
    // The output goes through a writer of its own only when decoding and
    // writing can overlap: a folder whose output fits one pipe block would
    // hand that block over only once it is decoded, and a last coder that
    // decodes ahead on threads of its own overlaps them already.
    const bool writer =
        writerTask && !InTurn && folder.UnpackSize() > CoderPipe::kBlockSize &&
        !Stages[Graph.CoderOfOutStream[Graph.MainOutStream]]->DecodesAheadOfItsOutput();
    OutputPipe = writer ? static_cast<int>(numPairs) : -1;
    const size_t numPipes = InTurn ? 0 : numPairs + (writer ? 1 : 0);
    while (Pipes.size() < numPipes) {
      auto pipe = CoderPipe::Create();
      if (!pipe) return Status::OutOfMemory;
      Pipes.push_back(std::make_unique<PipeSlot>(std::move(pipe)));
    }
    for (size_t p = 0; p < numPipes; ++p) Pipes[p]->Pipe->Reset();
    const size_t numHeld = InTurn ? numPairs : 0;
    while (Held.size() < numHeld) {
      auto held = HeldStream::Create();
      if (!held) return Status::OutOfMemory;
      Held.push_back(std::move(held));
    }
    for (size_t p = 0; p < numHeld; ++p) Held[p]->Reset();

    const size_t numPacked = folder.PackedStreams.size();
    while (PackedSources.size() < numPacked)
      PackedSources.push_back(std::make_unique<PackedStreamSource>());
    uint64_t offset = startPosition;
    for (size_t k = 0; k < numPacked; ++k) {
      PackedSources[k]->Begin(archive, &ArchiveLock, offset, packSizes[k], &Outcome);
      offset += packSizes[k];
    }

    Inputs.assign(Graph.NumInStreams, nullptr);
    for (uint32_t in = 0; in < Graph.NumInStreams; ++in) {
      const int pair = Graph.InStreamPair[in];
      Inputs[in] = pair == FolderGraph::kNone
                       ? static_cast<IByteSource*>(PackedSources[Graph.InStreamPacked[in]].get())
                   : InTurn ? static_cast<IByteSource*>(Held[pair].get())
                            : &Pipes[pair]->Source;
    }
    Sinks.assign(folder.Coders.size(), nullptr);
    SinkPipe.assign(folder.Coders.size(), -1);
    for (size_t c = 0; c < folder.Coders.size(); ++c) {
      const uint32_t out = Graph.FirstOutStream[c];
      const int pair = Graph.OutStreamPair[out];
      if (InTurn) {
        Sinks[c] = pair != FolderGraph::kNone ? static_cast<IStageSink*>(Held[pair].get())
                                              : &Output;
        continue;
      }
      SinkPipe[c] = pair != FolderGraph::kNone ? pair : OutputPipe;
      Sinks[c] = SinkPipe[c] >= 0 ? static_cast<IStageSink*>(&Pipes[SinkPipe[c]]->Sink) : &Output;
    }
    Order.clear();
    if (InTurn) AddProducersFirst(folder, Graph.CoderOfOutStream[Graph.MainOutStream]);
    Output.Begin(output, folder.UnpackSize());
    TaskCount = InTurn ? 1 : folder.Coders.size() + (writer ? 1 : 0);
    return Status::Ok;
  }

  // The coders feeding `coder`, then `coder`. The graph is a checked tree,
  // at most kMaxFolderCoders deep, so each comes once.
  void AddProducersFirst(const Folder& folder, uint32_t coder) {
    for (uint32_t i = 0; i < folder.Coders[coder].NumInStreams; ++i) {
      const int pair = Graph.InStreamPair[Graph.FirstInStream[coder] + i];
      if (pair != FolderGraph::kNone)
        AddProducersFirst(folder, Graph.CoderOfOutStream[folder.BindPairs[pair].OutIndex]);
    }
    Order.push_back(static_cast<uint8_t>(coder));
  }
};

// The tasks of a wired folder: task c < the coder count runs coder c, and
// the task after them, when the folder has one, writes the output; a folder
// whose coders take turns is one task. The waiting caller serves the
// progress reports.
class FolderTasks final : public IPoolTasks {
 public:
  FolderTasks(FolderWiring& wiring, FolderOutcome& outcome, ProgressRelay& relay,
              OutputSink& output)
      : wiring_(wiring), outcome_(outcome), relay_(relay), output_(output) {}

  void RunTask(size_t task) override {
    // Nothing thrown may leave a thread: it would end the host's process.
    try {
      if (wiring_.InTurn) {
        RunInTurn();
      } else if (task < wiring_.Stages.size()) {
        RunCoder(task);
      } else {
        RunWriter();
      }
    } catch (...) {
      outcome_.RecordStage(Status::OutOfMemory);
      AbortPipes();
    }
  }

  void ServeCaller() override { relay_.Serve(); }

 private:
  void AbortPipes() {
    for (auto& slot : wiring_.Pipes) slot->Pipe->Abort();
  }

  Status RunStage(size_t c) {
    const FolderWiring& w = wiring_;
    const uint32_t firstIn = w.Graph.FirstInStream[c];
    const uint32_t numIn = w.FolderRecord->Coders[c].NumInStreams;
    const uint64_t outSize = w.FolderRecord->UnpackSizes[w.Graph.FirstOutStream[c]];
    try {
      return w.Stages[c]->Run(std::span<IByteSource* const>(w.Inputs.data() + firstIn, numIn),
                              *w.Sinks[c], outSize);
    } catch (...) {
      return Status::OutOfMemory;
    }
  }

  // A producer that fails ends the folder before its consumer starts.
  void RunInTurn() {
    for (const uint8_t c : wiring_.Order) {
      if (const Status status = RunStage(c); status != Status::Ok) {
        outcome_.RecordStage(status);
        return;
      }
    }
    outcome_.MarkOutputComplete();
  }

  void RunCoder(size_t c) {
    const FolderWiring& w = wiring_;
    const uint32_t firstIn = w.Graph.FirstInStream[c];
    const uint32_t numIn = w.FolderRecord->Coders[c].NumInStreams;
    const Status status = RunStage(c);
    if (status == Status::Ok || status == Status::OutputClosed) {
      const int pipe = w.SinkPipe[c];
      if (pipe >= 0) w.Pipes[pipe]->Pipe->CloseWriter();
      if (pipe == w.OutputPipe) {
        if (pipe >= 0) {
          outcome_.MarkOutputProduced();
        } else {
          outcome_.MarkOutputComplete();
        }
      }
    } else {
      outcome_.RecordStage(status);
      AbortPipes();
    }
    // Producers upstream must not wait for a reader that has finished.
    for (uint32_t i = 0; i < numIn; ++i) {
      const int pipe = w.Graph.InStreamPair[firstIn + i];
      if (pipe != FolderGraph::kNone) w.Pipes[pipe]->Pipe->CloseReader();
    }
  }

  // Drains the output pipe into the folder's output stream, so that the
  // CRC, the file writes and the host's polls run beside the decoding.
  void RunWriter() {
    CoderPipe& pipe = *wiring_.Pipes[wiring_.OutputPipe]->Pipe;
    Status status = Status::Ok;
    for (;;) {
      const uint8_t* begin;
      const uint8_t* end;
      if (!pipe.Next(&begin, &end)) {
        status = Status::InputFailed;
        break;
      }
      if (begin == end) break;
      status = output_.Put(begin, static_cast<size_t>(end - begin), nullptr);
      if (status != Status::Ok) break;
    }
    if (status == Status::Ok) {
      outcome_.MarkOutputComplete();
    } else {
      AbortPipes();
    }
    pipe.CloseReader();
  }

  FolderWiring& wiring_;
  FolderOutcome& outcome_;
  ProgressRelay& relay_;
  OutputSink& output_;
};

// The progress sink that output work reports to: the relay to the caller.
class RelayedProgress final : public IProgressSink {
 public:
  explicit RelayedProgress(ProgressRelay& relay) : relay_(relay) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }  // a member object: never frees itself
  HRESULT ReportProgress(const uint64_t* inSize, const uint64_t* outSize) override {
    return relay_.Report(inSize, outSize);
  }

 private:
  ProgressRelay& relay_;
};

// Output work as the one task of a round, on the thread of a coder's task 0.
class OutputWorkTask final : public IPoolTasks {
 public:
  OutputWorkTask(IOutputWork& work, ProgressRelay& relay) : work_(work), progress_(relay), relay_(relay) {}

  void RunTask(size_t) override {
    try {
      result_ = work_.Run(&progress_);
    } catch (...) {
      result_ = Status::OutOfMemory;
    }
  }
  void ServeCaller() override { relay_.Serve(); }
  Result Get() const { return result_; }

 private:
  IOutputWork& work_;
  RelayedProgress progress_;
  ProgressRelay& relay_;
  Result result_;
};

}  // namespace

// What the decoder keeps from folder to folder. The pool comes first, so it
// is destroyed last: its threads are idle between folders and touch only
// their own doorbells.
struct CFolderDecoder::Machinery {
  WorkerPool Pool;
  FolderOutcome Outcome;
  ProgressRelay Relay{Pool.CallerBell()};
  OutputSink Output{Relay, Outcome};
  FolderWiring Wiring{Outcome, Output};
  FolderTasks Tasks{Wiring, Outcome, Relay, Output};

  // The folder's result, after the final progress report when the output
  // is complete: a refusal there ends the folder as it would mid-way.
  Result Finish(IProgressSink* progress) {
    const Result result = Outcome.Get();
    if (!result.Ok() || !progress) return result;
    const OutputSink::FinalReport& report = Output.Final();
    if (!report.Pending) return result;
    return ResultFromHresult(
        progress->ReportProgress(report.HasInSize ? &report.InSize : nullptr, &report.OutSize));
  }
};

CFolderDecoder::CFolderDecoder(bool multiThreaded) : multiThreaded_(multiThreaded) {}

CFolderDecoder::~CFolderDecoder() = default;

Result CFolderDecoder::DecodeFolder(ISeekableInStream* archive, uint64_t startPosition,
                                     const uint64_t* packSizes, const Folder& folder,
                                     ISequentialOutStream* output, IProgressSink* progress,
                                     IPasswordSource*) {
  try {
    if (!machinery_) machinery_ = std::make_unique<Machinery>();
    Machinery& m = *machinery_;
    m.Outcome.Reset();
    // The folder runs on the decoder's threads even on one CPU, and a large
    // folder's output has its writer there too: the output stream's calls to
    // the host (polls, low-space questions) come from a worker thread, never
    // the caller's, in the same pieces whatever the number of CPUs.
    if (Result r =
            m.Wiring.Plan(archive, startPosition, packSizes, folder, output, multiThreaded_,
                          budget_);
        !r.Ok())
      return r;
    const bool onCaller = !multiThreaded_ && m.Wiring.TaskCount == 1;
    m.Relay.Begin(progress, onCaller);
    if (onCaller) {
      m.Tasks.RunTask(0);
    } else {
      // A thread that cannot be created fails the folder.
      if (!m.Pool.Reserve(m.Wiring.TaskCount)) return Status::OutOfMemory;
      m.Pool.Run(m.Wiring.TaskCount, m.Tasks);
    }
    return m.Finish(progress);
  } catch (...) {
    // Memory, or a lock or thread the system could not make.
    return Status::OutOfMemory;
  }
}

Result CFolderDecoder::RunOutputWork(IOutputWork& work, IProgressSink* progress) {
  try {
    if (!machinery_) machinery_ = std::make_unique<Machinery>();
    Machinery& m = *machinery_;
    if (!m.Pool.Reserve(1)) return Status::OutOfMemory;
    m.Relay.Begin(progress, false);
    OutputWorkTask task(work, m.Relay);
    m.Pool.Run(1, task);
    return task.Get();
  } catch (...) {
    return Status::OutOfMemory;
  }
}

}  // namespace unpack7z
