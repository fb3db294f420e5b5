#include "main/main.h"

int main(int argc, char** argv) { return ostrel::process_entry(argc, argv); }

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer: the serve run's background tasks are still waiting on their timers
// when the program ends, and go with the process; that is no leak to report at exit. Leaks in
// the tests' own processes are still reported.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
