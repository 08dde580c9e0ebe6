// The four exported functions. No exception crosses this boundary: the
// decoding code's exceptions and memory exhaustion become status codes here.
#include <windows.h>

#include <new>

#include "api/extraction_context.h"
#include "api/extraction_status.h"
#include "api/foreign_entry.h"
#include "extract/extraction_driver.h"
#include "unpack7z.h"

using unpack7z::CArchiveWindowStream;
using unpack7z::CPasswordProvider;

namespace {

HANDLE HostFileHandle(const ExtractionRequest& request) {
#ifdef _WIN32
  return request.FileHandle;
#else
  return reinterpret_cast<HANDLE>(request.FileHandle);  // the descriptor, as the stand-in takes it
#endif
}

int32_t OpenAndReadHeader(ExtractionRequest& request, CExtractionContext& context) {
  // A missing provider only means every password request is refused.
  if (auto* provider = new (std::nothrow) CPasswordProvider) context.PasswordProvider.reset(provider);

  auto* stream = new (std::nothrow) CArchiveWindowStream(
      HostFileHandle(request), request.ArchiveOffset, request.ArchiveSize);
  if (!stream) return ArchiveNotOpened;
  context.ArchiveStream.reset(stream);

  try {
    if (context.ArchiveReader.Open(context.ArchiveStream.get(), &unpack7z::SignatureSearchLimit) !=
        S_OK)
      return ArchiveNotOpened;
  } catch (...) {
    return ArchiveNotOpened;
  }

  try {
    if (context.ArchiveReader.ReadDatabase(&context.Database, context.PasswordProvider.get()) !=
        S_OK)
      return HeaderNotRead;
    unpack7z::DeriveLookupArrays(context.Database);
    context.DatabaseReady = true;
  } catch (...) {
    // A malformed header, or memory exhaustion while reading it. The derived
    // arrays may be partly built; clear them so nothing reads half a lookup.
    context.Database.ClearDerived();
    return HeaderNotRead;
  }
  return Success;
}

}  // namespace

extern "C" {

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY int32_t UNPACK7Z_CALL InitExtraction(ExtractionRequest* request) {
  auto* context = new (std::nothrow) CExtractionContext;
  if (!context) return UNPACK7Z_CONTEXT_ALLOCATION_FAILED;
  // Stored before anything can fail, so EndExtraction always frees it.
  request->Context = context;
  return OpenAndReadHeader(*request, *context);
}

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY uint64_t UNPACK7Z_CALL GetTotalFilesSize(ExtractionRequest* request) {
  // A record whose InitExtraction could not allocate a context has none.
  if (!request->Context) return 0;
  uint64_t total = 0;
  for (const auto& item : request->Context->Database.Items)
    if (!item.IsDirectory && !item.IsAnti) total += item.Size;
  return total;
}

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY int32_t UNPACK7Z_CALL ExtractAllFiles(ExtractionRequest* request) {
  // After a header that was not read whole there is nothing sound to extract.
  if (!request->Context || !request->Context->DatabaseReady) return ExtractionFailed;
  try {
    return unpack7z::RunExtraction(*request);
  } catch (...) {
    // Threads or events that could not be made, or memory exhaustion.
    return ExtractionFailed;
  }
}

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY int32_t UNPACK7Z_CALL EndExtraction(ExtractionRequest* request) {
  delete request->Context;
  request->Context = nullptr;
  return 0;
}

}  // extern "C"
