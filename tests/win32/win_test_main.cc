// The main of every Windows test program. Under wine a crash in a process
// that has made a thread can end with status 0, so an unhandled exception
// ends the process here with a status of its own, after saying what it was;
// CI also requires the test summary.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

LONG WINAPI kor_wintest_crash(EXCEPTION_POINTERS *e) {
  fprintf(stderr, "unhandled exception 0x%08lx at %p\n",
          static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
          e->ExceptionRecord->ExceptionAddress);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 0xC0DE);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char **argv) {
  SetUnhandledExceptionFilter(kor_wintest_crash);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The line CTest looks for: only a run that got here and passed prints it.
  if (status == 0 && testing::UnitTest::GetInstance()->Passed())
    printf("kor-wintest: %d tests passed\n",
           testing::UnitTest::GetInstance()->successful_test_count());
  fflush(stdout);
  return status;
}
