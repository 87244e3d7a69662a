// A differential check of the rewrite pass against the reference: both run
// on the in-memory platform with the same input, the same read sizes and the
// same injected failure, and must make the same calls with the same sizes,
// leave the same files and the same program-wide state, and fail alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

// One run of both passes.
struct DifferentialCase {
  std::string input;
  std::size_t readLimit = 128;  // Most bytes one read returns.
  // The platform call, counted from the open of the configuration file,
  // that fails with failureCode or, with failureCode 0, stops the run as a
  // crash would; none when past the run's calls.
  std::size_t failedCall = SIZE_MAX;
  int failureCode = 0;
};

// Runs the case through both passes; returns an empty string when they
// agree, else what differs.
std::string CompareWithReference(const DifferentialCase& testCase);

// A random case, biased towards lines and line ends about the 127th, 128th
// and 129th byte of a read, towards the rules' lines and towards CR, LF and
// Ctrl-Z in every arrangement.
DifferentialCase RandomCase(std::mt19937_64& random);
