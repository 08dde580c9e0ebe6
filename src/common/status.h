// The one result vocabulary, from the innermost decoding loop up to the
// exports, where it becomes the host's status code in one place.
#pragma once

namespace unpack7z {

enum class Status {
  Ok,
  Truncated,    // the input ended before the data it must hold
  Damaged,      // the data contradicts its format
  Unsupported,  // a method or properties this library does not read
  OutOfMemory,  // a buffer could not be allocated
  InputFailed,  // an IByteSource::Fill returned false (the source keeps the reason)
};

}  // namespace unpack7z
