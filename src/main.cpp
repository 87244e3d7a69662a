// Kelvaro setup: registers the Kelvaro module in the flight simulator's
// per-user configuration file and forces three of its settings off.
#include "platform/platform.h"
#include "run.h"

int main() {
  Platform& platform = SystemPlatform();
  InitialiseProgram(platform);
  try {
    PatchConfiguration(platform);
  } catch (const EInOutError& failure) {
    // The default handler's part: report the failure and exit with code 1.
    ReportFailure(platform, failure);
    return 1;
  }
  return 0;
}
