// GoogleTest's hook for a platform's own pieces, for the Windows test
// program: GoogleTest 1.12 builds its Notification on std::mutex, which the
// win32 thread model of mingw-w64's GCC 12 lacks, so it is made of a Windows
// event here, and GoogleTest stays thread-safe with its own Windows locks.
#ifndef KELVARO_TESTS_WINDOWS_GTEST_CUSTOM_PORT_H_
#define KELVARO_TESTS_WINDOWS_GTEST_CUSTOM_PORT_H_

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

// Lets threads wait until a controlling thread tells them to go on.
class Notification {
 public:
  Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  ~Notification() { CloseHandle(event_); }

  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace testing::internal

#endif  // KELVARO_TESTS_WINDOWS_GTEST_CUSTOM_PORT_H_
