// The one result vocabulary, from the innermost decoding loop up to the
// exports, where it becomes the host's status code in one place
// (api/extraction_status.h).
#pragma once

#include <cstdint>

namespace unpack7z {

enum class Status : uint8_t {
  Ok,
  // The archive and its data.
  NotFound,     // no archive signature where one was looked for
  Truncated,    // the input ended before the data it must hold
  Damaged,      // the data contradicts its format, or fails its CRC
  Unsupported,  // a method, format version or properties this library does not read
  NameRefused,  // an item's name leads outside the destination or does not fit a path
  // The machine.
  OutOfMemory,  // memory, or a thread, could not be had
  SystemError,  // a system call failed; Result::SystemCode says which error when known
  // The host.
  Cancelled,      // the host asked to stop: its progress answer or cancellation poll
  RefusedByHost,  // free space was short and the host did not agree to go on
  // Stops that only follow a failure recorded elsewhere in the same folder;
  // the folder decoder keeps them inside.
  InputFailed,   // a byte source could not deliver (IByteSource::Fill returned false)
  OutputFailed,  // the stage's output could not take its bytes
  OutputClosed,  // the stage's consumer has all it needs: not a failure
};

// A status and, for a system error, the system's own code (a Win32 error;
// 0 when the failing call gave none). Small enough to return in registers.
struct Result {
  Status Code = Status::Ok;
  uint32_t SystemCode = 0;

  constexpr Result() = default;
  constexpr Result(Status code) : Code(code) {}  // NOLINT: every status is a result
  static constexpr Result System(uint32_t code) {
    Result result(Status::SystemError);
    result.SystemCode = code;
    return result;
  }
  constexpr bool Ok() const { return Code == Status::Ok; }
  friend constexpr bool operator==(const Result&, const Result&) = default;
};

}  // namespace unpack7z
