// Runs this test program again as a second process.
#pragma once

// Starts the running program with one argument, waits for it and returns
// its exit code (-1 when it could not be run).
int Test_RunSelf(const char* argument);
