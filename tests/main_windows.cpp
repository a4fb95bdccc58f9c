// Test entry for the Windows build. Under Wine a crash can end with status 0; the filter turns
// any unhandled exception into a failing exit code.
#include <windows.h>

#include <gtest/gtest.h>

namespace {
LONG WINAPI alCaer(EXCEPTION_POINTERS*) {
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(alCaer);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
