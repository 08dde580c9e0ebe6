// The result vocabulary shared by the codecs. The folder decoder translates
// it into HRESULTs in one place; the codecs know nothing of COM.
#pragma once

namespace unpack7z {

enum class CodecStatus {
  Ok,
  CorruptData,  // the compressed data is damaged or ends early
  Unsupported,  // properties this decoder does not accept
  OutOfMemory,  // a buffer could not be allocated
  InputFailed,  // an IByteSource::Fill returned false (the source keeps the reason)
};

}  // namespace unpack7z
