// Fuzzes the rewrite pass against the reference, the pass written the plain
// way: on any bytes, read in pieces of any size, with any one platform call
// made to fail or to stop the run, both must make the same calls with the same
// sizes, leave the same files and state, and fail alike.
//
// An input's first byte sets the most bytes one read returns (1 to 128);
// its second, when below 200, is the call that fails, counted from the open
// of the configuration file, and its third picks a crash or the failure's
// code; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  DifferentialCase testCase;
  testCase.readLimit = data[0] % 128 + 1;
  if (data[1] < 200) {
    testCase.failedCall = data[1];
    const int codes[] = {0, 1117, 112};
    testCase.failureCode = codes[data[2] % 3];
  }
  testCase.input.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string difference = CompareWithReference(testCase);
  if (!difference.empty()) {
    std::fprintf(stderr, "the pass differs from the reference: %s\n",
                 difference.c_str());
    std::abort();
  }
  return 0;
}
