/*
 * Hands unpacked byte counts to the host and turns its stop answer into a failing HRESULT.
 */
#include "extract/progress_bridge.h"

#include "extract/host_calls.h"

namespace unpack7z {

HRESULT CProgressBridge::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

ULONG CProgressBridge::AddRef() { return ++RefCount; }

ULONG CProgressBridge::Release() {
  // The count starts at 0, so an owner must AddRef before its first Release.
  if (--RefCount != 0) return RefCount;
  delete this;
  return 0;
}

HRESULT CProgressBridge::ReportProgress(const uint64_t*, const uint64_t* outSize) {
  if (Callback == nullptr || outSize == nullptr) return S_OK;
  return HostSetCompletedSize(Callback, *outSize) ? E_ABORT : S_OK;
}

}  // namespace unpack7z
