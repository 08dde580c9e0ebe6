// The progress object handed to the folder decoder: carries the decoder's
// progress reports to the host's SetCompletedSize and its answer back.
#pragma once

#include <cstdint>

#include "common/stream_interfaces.h"
#include "unpack7z.h"

namespace unpack7z {

class CProgressBridge final : public IProgressSink {
 public:
  // `callback` (may be null) is borrowed; it must outlive the bridge.
  explicit CProgressBridge(IExtractionCallback* callback) : Callback(callback) {}
  CProgressBridge(const CProgressBridge&) = delete;
  CProgressBridge& operator=(const CProgressBridge&) = delete;

  // Answers E_NOINTERFACE for every identifier; *out is left untouched.
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Forwards the unpacked count of the current folder (`outSize`) to the
  // host. S_OK without calling the host when there is no callback or no
  // output count; E_ABORT when the host asks to stop. The input count is not
  // read. Nothing is remembered between reports.
  HRESULT ReportProgress(const uint64_t* inSize, const uint64_t* outSize) override;

  uint32_t RefCount = 0;
  IExtractionCallback* Callback;

 private:
  ~CProgressBridge() = default;  // only Release frees
};

}  // namespace unpack7z
