// Statuses and results as GoogleTest prints them in a failed assertion.
#pragma once

#include <ostream>

#include "common/status.h"

namespace unpack7z {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// status added without a name.
inline const char* StatusName(Status status) {
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::NotFound: return "NotFound";
    case Status::Truncated: return "Truncated";
    case Status::Damaged: return "Damaged";
    case Status::Unsupported: return "Unsupported";
    case Status::NameRefused: return "NameRefused";
    case Status::OutOfMemory: return "OutOfMemory";
    case Status::SystemError: return "SystemError";
    case Status::Cancelled: return "Cancelled";
    case Status::RefusedByHost: return "RefusedByHost";
    case Status::InputFailed: return "InputFailed";
    case Status::OutputFailed: return "OutputFailed";
    case Status::OutputClosed: return "OutputClosed";
  }
  // Reached only by a value outside the listed cases.
  return "?";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of their types.
inline void PrintTo(Status status, std::ostream* out) { *out << StatusName(status); }

inline void PrintTo(const Result& result, std::ostream* out) {
  *out << StatusName(result.Code);
  // SystemError with system code 5 prints as SystemError(5).
  if (result.Code == Status::SystemError) *out << "(" << result.SystemCode << ")";
}

}  // namespace unpack7z
