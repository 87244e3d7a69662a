// The rewrite pass against the reference on random inputs from a fixed seed:
// the same calls, files, failures and program-wide state. The case count is
// KELVARO_DIFFERENTIAL_CASES when set, for longer runs by hand.
#include "differential.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

TEST(RewriteConfiguration, MatchesTheReferenceOnRandomInputs) {
  const char* setting = std::getenv("KELVARO_DIFFERENTIAL_CASES");
  const unsigned long cases =
      setting != nullptr ? std::strtoul(setting, nullptr, 10) : 20000;
  std::mt19937_64 random(39);
  for (unsigned long i = 0; i < cases; ++i) {
    const DifferentialCase testCase = RandomCase(random);
    ASSERT_EQ(CompareWithReference(testCase), "")
        << "case " << i << ": input "
        << ::testing::PrintToString(testCase.input) << ", reads of "
        << testCase.readLimit << ", call " << testCase.failedCall
        << " failing with " << testCase.failureCode;
  }
}

}  // namespace
