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

using unpack7z::HostStatus;
using unpack7z::HostStep;
using unpack7z::Result;
using unpack7z::Status;

int32_t OpenAndReadHeader(ExtractionRequest& request, CExtractionContext& context) {
  // A missing provider only means every password request is refused.
  if (auto* provider = new (std::nothrow) CPasswordProvider) context.PasswordProvider.reset(provider);

  auto* stream = new (std::nothrow) CArchiveWindowStream(
      HostFileHandle(request), request.ArchiveOffset, request.ArchiveSize);
  if (!stream) return HostStatus(HostStep::OpenArchive, Status::OutOfMemory);
  context.ArchiveStream.reset(stream);

  Result opened;
  try {
    opened = context.ArchiveReader.Open(context.ArchiveStream.get(),
                                        &unpack7z::SignatureSearchLimit);
  } catch (...) {
    opened = Status::OutOfMemory;
  }
  if (!opened.Ok()) return HostStatus(HostStep::OpenArchive, opened);

  Result read;
  try {
    read = context.ArchiveReader.ReadDatabase(&context.Database, context.PasswordProvider.get());
    if (read.Ok()) read = unpack7z::DeriveLookupArrays(context.Database);
  } catch (...) {
    read = Status::OutOfMemory;
  }
  if (!read.Ok()) {
    // The derived arrays may be partly built; clear them so nothing reads
    // half a lookup.
    context.Database.ClearDerived();
    return HostStatus(HostStep::ReadHeader, read);
  }
  context.DatabaseReady = true;
  return HostStatus(HostStep::ReadHeader, read);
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
  return unpack7z::TotalFilesSize(request->Context->Database);
}

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY int32_t UNPACK7Z_CALL ExtractAllFiles(ExtractionRequest* request) {
  // After a header that was not read whole there is nothing sound to extract.
  const CExtractionContext* context = request->Context;
  if (!context || !context->DatabaseReady) return HostStatus(HostStep::ExtractFiles, Status::NotFound);
  Result result;
  try {
    result = unpack7z::RunExtraction(*request, context->Database, context->ArchiveStream.get(),
                                     context->PasswordProvider.get());
  } catch (...) {
    // Threads or events that could not be made, or memory exhaustion.
    result = Status::OutOfMemory;
  }
  return HostStatus(HostStep::ExtractFiles, result);
}

UNPACK7Z_API UNPACK7Z_FOREIGN_ENTRY int32_t UNPACK7Z_CALL EndExtraction(ExtractionRequest* request) {
  delete request->Context;
  request->Context = nullptr;
  return 0;
}

}  // extern "C"
