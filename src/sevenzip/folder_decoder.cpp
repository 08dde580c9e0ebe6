#include "decoding/folder_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sevenzip/coder_pipe.h"
#include "sevenzip/coder_stages.h"
#include "sevenzip/folder_results.h"

namespace unpack7z {
namespace {

constexpr size_t kMaxCoders = 64;
constexpr size_t kMaxStreams = 64;
// Reads of packed streams: the range a coder decodes from. A quarter MiB
// keeps the system calls few (a thousand for 256 MB) and the buffer small.
constexpr size_t kPackedReadSize = 256 * 1024;
// Progress goes to the calling thread at most once per this many output
// bytes, and once when the output is complete, so that small pieces do not
// multiply the round trips.
constexpr uint64_t kProgressStep = 1u << 20;

// The first real failure of a folder's coders decides the folder's result.
// Once the output is complete, a failure of a producer on bytes nobody
// needed changes nothing.
class FolderOutcome {
 public:
  void Record(HRESULT result) {
    if (result == S_OK || result == kInputUnavailable || result == kOutputNotWanted) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_ == S_OK && !outputComplete_) first_ = result;
  }
  void MarkOutputComplete() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputComplete_ = true;
  }
  HRESULT Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_ != S_OK) return first_;
    return outputComplete_ ? S_OK : E_FAIL;
  }

 private:
  std::mutex mutex_;
  HRESULT first_ = S_OK;
  bool outputComplete_ = false;
};

// Carries the output coder's progress reports to the calling thread, which
// makes the host call while the coder waits for the answer.
class ProgressRelay {
 public:
  explicit ProgressRelay(IProgressSink* sink) : sink_(sink) {}

  // Coder side.
  HRESULT Report(const uint64_t* inSize, const uint64_t* outSize) {
    if (!sink_) return S_OK;
    if (direct_) return sink_->ReportProgress(inSize, outSize);
    std::unique_lock<std::mutex> lock(mutex_);
    inSize_ = inSize;
    outSize_ = outSize;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
    return answer_;
  }

  // Calling-thread side: serves reports until the coders are done.
  void ServeUntilDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ || done_; });
      if (pending_) {
        lock.unlock();
        const HRESULT answer = sink_->ReportProgress(inSize_, outSize_);
        lock.lock();
        answer_ = answer;
        pending_ = false;
        changed_.notify_all();
        continue;
      }
      return;
    }
  }

  void MarkDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // Single-threaded decoding calls the sink on the one thread there is.
  void SetDirect() { direct_ = true; }

 private:
  IProgressSink* sink_;
  bool direct_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint64_t* inSize_ = nullptr;
  const uint64_t* outSize_ = nullptr;
  HRESULT answer_ = S_OK;
  bool pending_ = false;
  bool done_ = false;
};

// A packed stream of the folder, read through the shared archive stream:
// each read is a seek from the beginning and a read, under the folder's lock.
class PackedStreamSource final : public IByteSource {
 public:
  PackedStreamSource(ISeekableInStream* archive, std::mutex& archiveLock, uint64_t start,
                     uint64_t size, FolderOutcome& outcome)
      : archive_(archive), lock_(archiveLock), position_(start), remaining_(size),
        outcome_(outcome) {}

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    *begin = *end = nullptr;
    if (remaining_ == 0) return true;
    if (!buffer_) {
      capacity_ = static_cast<size_t>(std::min<uint64_t>(remaining_, kPackedReadSize));
      buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
      if (!buffer_) return Fail(E_OUTOFMEMORY);
    }
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining_, capacity_));
    uint32_t got = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (HRESULT hr = archive_->Seek(static_cast<int64_t>(position_), kSeekSet, nullptr);
          hr != S_OK)
        return Fail(hr);
      if (HRESULT hr = archive_->Read(buffer_.get(), want, &got); hr != S_OK) return Fail(hr);
    }
    if (got > want) return Fail(E_FAIL);
    // A short archive ends the stream here; the coder sees the truncation.
    if (got == 0) remaining_ = 0;
    position_ += got;
    remaining_ -= got;
    *begin = buffer_.get();
    *end = buffer_.get() + got;
    return true;
  }

 private:
  bool Fail(HRESULT result) {
    outcome_.Record(result);
    return false;
  }

  ISeekableInStream* archive_;
  std::mutex& lock_;
  uint64_t position_;
  uint64_t remaining_;
  FolderOutcome& outcome_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
};

class PipeSink final : public IStageSink {
 public:
  explicit PipeSink(CoderPipe& pipe) : pipe_(pipe) {}
  HRESULT Put(const uint8_t* data, size_t size, const uint64_t*) override {
    switch (pipe_.Put(data, size)) {
      case CoderPipe::PutResult::Ok: return S_OK;
      case CoderPipe::PutResult::ReaderClosed: return kOutputNotWanted;
      case CoderPipe::PutResult::Aborted: return kInputUnavailable;
    }
    return E_FAIL;
  }

 private:
  CoderPipe& pipe_;
};

// The folder's output: the caller's stream, then a progress report once a
// step's worth has been written since the last one. The report for the last
// bytes is kept for the calling thread to make once the coders have
// finished: it is the same call in the same place among the host calls,
// without a round trip between threads for every folder.
class OutputSink final : public IStageSink {
 public:
  struct FinalReport {
    bool Pending = false;
    bool HasInSize = false;
    uint64_t InSize = 0;
    uint64_t OutSize = 0;
  };

  OutputSink(ISequentialOutStream* output, ProgressRelay& relay, uint64_t outSize)
      : output_(output), relay_(relay), outSize_(outSize) {}
  HRESULT Put(const uint8_t* data, size_t size, const uint64_t* inputConsumed) override {
    size_t done = 0;
    while (done < size) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size - done, 0x80000000u));
      uint32_t processed = 0;
      if (HRESULT hr = output_->Write(data + done, piece, &processed); hr != S_OK) return hr;
      if (processed == 0 || processed > piece) return E_FAIL;  // would loop forever
      done += processed;
    }
    produced_ += size;
    if (produced_ >= outSize_) {
      final_ = {true, inputConsumed != nullptr, inputConsumed ? *inputConsumed : 0, produced_};
      return S_OK;
    }
    if (produced_ - reported_ < kProgressStep) return S_OK;
    reported_ = produced_;
    return relay_.Report(inputConsumed, &produced_);
  }

  // Read once the coder has returned.
  const FinalReport& Final() const { return final_; }

 private:
  ISequentialOutStream* output_;
  ProgressRelay& relay_;
  uint64_t outSize_;
  uint64_t produced_ = 0;
  uint64_t reported_ = 0;
  FinalReport final_;
};

// Where each stream of the folder comes from and goes to.
struct FolderPlan {
  struct Coder {
    std::unique_ptr<ICoderStage> Stage;
    uint32_t FirstInStream = 0;
    uint32_t NumInStreams = 0;
    uint32_t OutStream = 0;
  };
  std::vector<Coder> Coders;
  std::vector<int> InStreamPipe;     // pipe feeding each in-stream, or -1
  std::vector<int> InStreamPacked;   // packed stream feeding each in-stream, or -1
  std::vector<int> OutStreamPipe;    // pipe each out-stream feeds, or -1 for the output
  uint32_t MainOutStream = 0;
};

// Checks the coder graph and builds the stages. Every stream is bound
// exactly once, exactly one out-stream is left for the output, and every
// coder feeds the output (which also rules out cycles).
HRESULT PlanFolder(const Folder& folder, FolderPlan& plan) {
  const size_t numCoders = folder.Coders.size();
  if (numCoders == 0 || numCoders > kMaxCoders) return S_FALSE;
  uint32_t numIn = 0, numOut = 0;
  for (const auto& coder : folder.Coders) {
    const CoderMethod* method = FindCoderMethod(coder.Method);
    if (!method) return E_NOTIMPL;
    if (coder.NumOutStreams != 1 || coder.NumInStreams != method->NumInStreams) return E_NOTIMPL;
    FolderPlan::Coder planned;
    planned.FirstInStream = numIn;
    planned.NumInStreams = coder.NumInStreams;
    planned.OutStream = numOut;
    numIn += coder.NumInStreams;
    numOut += 1;
    plan.Coders.push_back(std::move(planned));
  }
  if (numIn > kMaxStreams || folder.UnpackSizes.size() != numOut) return S_FALSE;
  if (folder.BindPairs.size() != numOut - 1) return S_FALSE;
  if (folder.PackedStreams.size() + folder.BindPairs.size() != numIn) return S_FALSE;

  plan.InStreamPipe.assign(numIn, -1);
  plan.InStreamPacked.assign(numIn, -1);
  plan.OutStreamPipe.assign(numOut, -1);
  for (size_t i = 0; i < folder.BindPairs.size(); ++i) {
    const BindPair& pair = folder.BindPairs[i];
    if (pair.InIndex >= numIn || pair.OutIndex >= numOut) return S_FALSE;
    if (plan.InStreamPipe[pair.InIndex] != -1 || plan.OutStreamPipe[pair.OutIndex] != -1)
      return S_FALSE;
    plan.InStreamPipe[pair.InIndex] = static_cast<int>(i);
    plan.OutStreamPipe[pair.OutIndex] = static_cast<int>(i);
  }
  for (size_t k = 0; k < folder.PackedStreams.size(); ++k) {
    const uint32_t in = folder.PackedStreams[k];
    if (in >= numIn || plan.InStreamPipe[in] != -1 || plan.InStreamPacked[in] != -1)
      return S_FALSE;
    plan.InStreamPacked[in] = static_cast<int>(k);
  }
  for (uint32_t out = 0; out < numOut; ++out)
    if (plan.OutStreamPipe[out] == -1) plan.MainOutStream = out;

  // Follow each coder's output downstream; it must reach the main output
  // within numCoders steps.
  auto coderOfInStream = [&](uint32_t in) {
    for (uint32_t c = 0; c < numCoders; ++c)
      if (in >= plan.Coders[c].FirstInStream &&
          in < plan.Coders[c].FirstInStream + plan.Coders[c].NumInStreams)
        return c;
    return static_cast<uint32_t>(numCoders);
  };
  for (uint32_t c = 0; c < numCoders; ++c) {
    uint32_t out = plan.Coders[c].OutStream;
    size_t steps = 0;
    while (out != plan.MainOutStream) {
      if (++steps > numCoders) return S_FALSE;
      const BindPair& pair = folder.BindPairs[plan.OutStreamPipe[out]];
      out = plan.Coders[coderOfInStream(pair.InIndex)].OutStream;
    }
  }

  for (uint32_t c = 0; c < numCoders; ++c) {
    const CoderInfo& coder = folder.Coders[c];
    const uint64_t outSize = folder.UnpackSizes[plan.Coders[c].OutStream];
    if (HRESULT hr = FindCoderMethod(coder.Method)->Create(coder, outSize, &plan.Coders[c].Stage);
        hr != S_OK)
      return hr;
  }
  return S_OK;
}

}  // namespace

// Everything one DecodeFolder call sets up; the coordinating thread lives
// until the decoder is destroyed or decodes again.
struct CFolderDecoder::Run {
  std::mutex ArchiveLock;
  FolderOutcome Outcome;
  std::unique_ptr<ProgressRelay> Relay;
  std::vector<std::unique_ptr<CoderPipe>> Pipes;
  std::vector<std::unique_ptr<PackedStreamSource>> PackedSources;
  std::vector<std::unique_ptr<CoderPipeSource>> PipeSources;
  std::vector<std::vector<IByteSource*>> CoderInputs;
  std::vector<std::unique_ptr<PipeSink>> PipeSinks;
  std::unique_ptr<OutputSink> Output;
  std::vector<IStageSink*> Sinks;
  FolderPlan Plan;
  const Folder* FolderRecord = nullptr;
  std::thread Coordinator;

  ~Run() {
    if (Coordinator.joinable()) Coordinator.join();
  }

  // The folder's result, after the final progress report when the output
  // is complete: a refusal there ends the folder as it would mid-way.
  HRESULT Finish(IProgressSink* progress) {
    HRESULT result = Outcome.Result();
    if (result != S_OK || !progress || !Output) return result;
    const OutputSink::FinalReport& report = Output->Final();
    if (!report.Pending) return result;
    return progress->ReportProgress(report.HasInSize ? &report.InSize : nullptr,
                                    &report.OutSize);
  }

  void AbortPipes() {
    for (auto& pipe : Pipes) pipe->Abort();
  }

  void RunCoder(size_t c) {
    const auto& coder = Plan.Coders[c];
    const uint64_t outSize = FolderRecord->UnpackSizes[coder.OutStream];
    const HRESULT result = coder.Stage->Run(CoderInputs[c], *Sinks[c], outSize);
    const int outPipe = Plan.OutStreamPipe[coder.OutStream];
    if (result == S_OK || result == kOutputNotWanted) {
      if (outPipe >= 0) {
        Pipes[outPipe]->CloseWriter();
      } else {
        Outcome.MarkOutputComplete();
      }
    } else {
      Outcome.Record(result);
      AbortPipes();
    }
    // Producers upstream must not wait for a reader that has finished.
    for (uint32_t i = 0; i < coder.NumInStreams; ++i) {
      const int inPipe = Plan.InStreamPipe[coder.FirstInStream + i];
      if (inPipe >= 0) Pipes[inPipe]->CloseReader();
    }
  }

  // The coordinating thread: one worker per coder, joined before the
  // coordinator ends (and the coordinator before the decoder is gone). The
  // last coder to finish releases the calling thread itself, so the end of
  // a folder costs one wake-up rather than a chain of them through the
  // joins; the joins then happen while the caller goes on.
  void Coordinate() {
    std::vector<std::thread> workers;
    RunningCoders = Plan.Coders.size();
    try {
      for (size_t c = 0; c < Plan.Coders.size(); ++c)
        workers.emplace_back([this, c] {
          RunCoder(c);
          if (--RunningCoders == 0) Relay->MarkDone();
        });
    } catch (...) {
      Outcome.Record(E_OUTOFMEMORY);
      AbortPipes();
    }
    for (auto& worker : workers) worker.join();
    // Covers coders that never started.
    Relay->MarkDone();
  }

  std::atomic<size_t> RunningCoders{0};
};

CFolderDecoder::CFolderDecoder(bool multiThreaded) : multiThreaded_(multiThreaded) {}

CFolderDecoder::~CFolderDecoder() = default;

HRESULT CFolderDecoder::DecodeFolder(ISeekableInStream* archive, uint64_t startPosition,
                                     const uint64_t* packSizes, const Folder& folder,
                                     ISequentialOutStream* output, IProgressSink* progress,
                                     IPasswordSource*) {
  run_.reset();  // joins what an earlier decode left
  try {
    run_ = std::make_unique<Run>();
    Run& run = *run_;
    run.FolderRecord = &folder;
    if (HRESULT hr = PlanFolder(folder, run.Plan); hr != S_OK) return hr;
    run.Relay = std::make_unique<ProgressRelay>(progress);

    for (size_t i = 0; i < folder.BindPairs.size(); ++i) {
      auto pipe = CoderPipe::Create();
      if (!pipe) return E_OUTOFMEMORY;
      run.Pipes.push_back(std::move(pipe));
    }
    std::vector<uint64_t> packedStart(folder.PackedStreams.size());
    uint64_t offset = startPosition;
    for (size_t k = 0; k < packedStart.size(); ++k) {
      packedStart[k] = offset;
      offset += packSizes[k];
    }
    for (const auto& coder : run.Plan.Coders) {
      std::vector<IByteSource*> inputs;
      for (uint32_t i = 0; i < coder.NumInStreams; ++i) {
        const uint32_t in = coder.FirstInStream + i;
        if (run.Plan.InStreamPipe[in] >= 0) {
          run.PipeSources.push_back(
              std::make_unique<CoderPipeSource>(*run.Pipes[run.Plan.InStreamPipe[in]]));
          inputs.push_back(run.PipeSources.back().get());
        } else {
          const int k = run.Plan.InStreamPacked[in];
          run.PackedSources.push_back(std::make_unique<PackedStreamSource>(
              archive, run.ArchiveLock, packedStart[k], packSizes[k], run.Outcome));
          inputs.push_back(run.PackedSources.back().get());
        }
      }
      run.CoderInputs.push_back(std::move(inputs));
      const int outPipe = run.Plan.OutStreamPipe[coder.OutStream];
      if (outPipe >= 0) {
        run.PipeSinks.push_back(std::make_unique<PipeSink>(*run.Pipes[outPipe]));
        run.Sinks.push_back(run.PipeSinks.back().get());
      } else {
        run.Output = std::make_unique<OutputSink>(output, *run.Relay,
                                                  folder.UnpackSizes[coder.OutStream]);
        run.Sinks.push_back(run.Output.get());
      }
    }

    if (!multiThreaded_ && run.Plan.Coders.size() == 1) {
      run.Relay->SetDirect();
      run.RunCoder(0);
      return run.Finish(progress);
    }
    run.Coordinator = std::thread([&run] { run.Coordinate(); });
    run.Relay->ServeUntilDone();
    return run.Finish(progress);
  } catch (const std::bad_alloc&) {
    run_.reset();
    return E_OUTOFMEMORY;
  } catch (...) {
    run_.reset();
    return E_FAIL;
  }
}

}  // namespace unpack7z
