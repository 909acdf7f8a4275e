/*
 * Swallows each diagnostics call: callers still evaluate the arguments, but nothing is written.
 */
#include "OslTrace.h"

void OslTrace(int, const char*, int, const WCHAR*, ...) noexcept {}
