// A reader of an older kind, for the tests of the Windows door's files:
// it opens the file its argument names for reading, sharing reading alone
// (so that nobody may write or delete the file while it holds it), says
// "held" on standard output, and holds the file until its standard input
// ends; then it closes it and ends with status 0. Status 1: the file could
// not be opened; 2: no argument.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(held);
  return 0;
}
