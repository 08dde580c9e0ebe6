/*
 * Runs one extraction on a worker thread while the calling thread pumps window messages, refreshes
 * the page and answers low-space questions. Both sides share one Job: progress passes through an
 * atomic, a question and its answer through plain fields ordered by events, and the outcome is
 * read after the worker is joined. Cancelling goes the other way, as the page's flag that the
 * callbacks return to the library.
 */
#include "extraction_job.h"

#include <memory>
#include <thread>

#include "host_files.h"
#include "plugin_text.h"
#include "progress_display.h"
#include "unpack7z.h"

namespace unpack7z_nsis {
namespace {

// A Win32 event, closed with its owner.
class Event {
 public:
  // Auto-reset and initially unset, so each answer releases one wait and a later question cannot
  // pick up an old answer.
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE Get() const { return handle_; }
  void Set() const { SetEvent(handle_); }

 private:
  HANDLE handle_;
};

// What the worker, the library's threads and the waiting thread share.
// The library calls the two objects from two threads in turn, never at once.
class Job final : public IExtractionCallback, public IDiskSpaceHandler {
 public:
  Job(const ExtractionSetup& setup, const ItemTimeline& timeline,
      const std::atomic<bool>& cancelRequested)
      : setup_(setup), folders_(timeline.FolderSizes()), cancelRequested_(cancelRequested) {}

  // --- the worker thread ---
  void Extract() {
    ExtractionRequest request{};
    request.FileHandle = setup_.File;
    request.ArchiveOffset = 0;  // the library searches its first MiB
    request.ArchiveSize = setup_.FileSize;
    // copy adds no terminator; the zeroed record supplies it, as at most 259 of the 260 bytes are
    // written.
    setup_.Destination.copy(request.DestinationDirectory, sizeof request.DestinationDirectory - 1);
    int32_t status = InitExtraction(&request);
    if (status == Success) {
      request.Callback = this;
      request.DiskSpaceHandler = this;
      status = ExtractAllFiles(&request);
    }
    EndExtraction(&request);
    // Fields are set one by one, so a refusal recorded by ConfirmLowDiskSpace survives.
    outcome_.Status = status;
    outcome_.FailedFolder = folders_.CurrentFolder();
    finished_.Set();
  }

  void UNPACK7Z_THISCALL Unused0() override {}
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t) override {}
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    done_ = folders_.Report(completed);
    return cancelRequested_;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override { return cancelRequested_; }

  // On a decoding thread: the answer comes from the waiting thread.
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char*, uint64_t size) override {
    // With Ask in silent mode nobody can reply, so the answer stays no.
    bool yes = setup_.LowSpace == LowSpaceAnswer::Yes;
    if (setup_.LowSpace == LowSpaceAnswer::Ask && !setup_.Silent) {
      questionSize_ = size;
      question_.Set();
      // Blocks extraction until WaitAndShow replies, so that loop must keep running until
      // finished_ is set.
      WaitForSingleObject(answer_.Get(), INFINITE);
      yes = answerYes_;
    }
    if (!yes) {
      outcome_.LowSpaceRefused = true;
      outcome_.RefusedFileSize = size;
    }
    return yes ? 1 : 0;
  }

  // --- the waiting thread ---
  void WaitAndShow(InstallPage& page, const ItemTimeline& timeline) {
    // The order fixes the wait results: 0 finished, 1 question, 2 window messages.
    const HANDLE handles[] = {finished_.Get(), question_.Get()};
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
      // The 100 ms timeout refreshes the page even when nothing else wakes the loop.
      const DWORD woken = MsgWaitForMultipleObjects(2, handles, FALSE, 100, QS_ALLINPUT);
      if (woken == WAIT_OBJECT_0) break;
      if (woken == WAIT_OBJECT_0 + 1) {
        answerYes_ = AskLowSpace();
        answer_.Set();
      } else if (woken == WAIT_OBJECT_0 + 2) {
        MSG message;
        // Empties the queue, because messages already seen but left there would not wake the next
        // wait.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
          if (message.message == WM_QUIT) {  // handed on once the extraction is over
            quit = true;
            quitCode = message.wParam;
            continue;
          }
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
      }
      // Read once, so the byte count and the item shown belong together.
      const uint64_t done = done_;
      page.Show(done, timeline.TotalBytes(), timeline.ItemAt(done));
    }
    // The loop can end before the last progress is shown, so success draws the full bar here.
    if (outcome_.Status == Success) page.Show(timeline.TotalBytes(), timeline.TotalBytes(),
                                              timeline.ItemAt(timeline.TotalBytes()));
    // Posted again so that the caller's own message loop still sees the quit.
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
  }

  ExtractionOutcome Outcome() const { return outcome_; }
  bool Ready() const { return finished_.Get() && question_.Get() && answer_.Get(); }

 private:
  bool AskLowSpace() const {
    std::wstring text = L"There is not enough free space in " + setup_.DestinationText +
                        L" for a file of " +
                        FromMessage(unpack7z_tool::FormatByteCount(questionSize_));
    uint64_t free = 0;
    // If the query fails, the question is asked without the free-space figure.
    if (unpack7z_tool::FreeSpace(setup_.Destination, &free))
      text += L" (" + FromMessage(unpack7z_tool::FormatByteCount(free)) + L" free)";
    text += L".\n\nWrite it anyway?";
    const std::wstring title = WindowTitle(setup_.Owner);
    return MessageBoxW(setup_.Owner, text.c_str(), title.c_str(),
                       MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
  }

  // Held by reference, like the cancel flag; both must outlive the Job.
  const ExtractionSetup& setup_;
  unpack7z_tool::FolderProgress folders_;  // the worker's alone
  const std::atomic<bool>& cancelRequested_;
  std::atomic<uint64_t> done_{0};
  Event finished_;
  Event question_;
  Event answer_;
  uint64_t questionSize_ = 0;     // written before question_ is set
  bool answerYes_ = false;        // written before answer_ is set
  ExtractionOutcome outcome_;     // the worker's until finished_ is set
};

}  // namespace

ExtractionOutcome RunExtraction(const ExtractionSetup& setup, const ItemTimeline& timeline,
                                InstallPage& page) {
  Job job(setup, timeline, page.CancelRequested());
  // Checked before the thread starts, since a wait on a null handle would fail at once instead of
  // blocking.
  if (!job.Ready()) return ExtractionOutcome{};
  std::thread worker;
  try {
    worker = std::thread([&job] { job.Extract(); });
  } catch (...) {
    return ExtractionOutcome{};
  }
  job.WaitAndShow(page, timeline);
  // finished_ is set from inside Extract, so the worker may still be running; it must end before
  // job is destroyed.
  worker.join();
  ExtractionOutcome outcome = job.Outcome();
  outcome.Started = true;
  return outcome;
}

}  // namespace unpack7z_nsis
