// The failure that ends a run: a failed file operation and its system code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Raised by the check after a file operation; nothing in the utility catches
// it but the top of main, which reports it and exits with code 1.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(int code, std::uint32_t location);

  // The system's error number in Windows terms.
  int Code() const { return code_; }
  // Where the failing check stands in the program's code.
  std::uint32_t Location() const { return location_; }

 private:
  int code_;
  std::uint32_t location_;
};

// The error number of a file access the system refuses.
inline constexpr int AccessDeniedCode = 5;

// The message the report gives for an error number.
std::string IoErrorMessage(int code);

// Raises EInOutError for the code, naming the caller as the location. Each
// check calls it from a place of its own, so no two checks share a location.
[[gnu::noinline, gnu::cold]] void RaiseIoError(int code);
// Raises EInOutError for the code at the location of the check whose call
// returns to `caller`.
[[gnu::cold]] void RaiseIoErrorFrom(int code, std::uintptr_t caller);

// Raises EInOutError for a non-zero code; the test is made in place, and only
// a failure makes a call.
[[gnu::always_inline]] inline void CheckIo(int code) {
  if (code != 0) [[unlikely]]
    RaiseIoError(code);
}
