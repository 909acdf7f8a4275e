// The library's diagnostics hook: severity 0 information, 1 warning, 2 error;
// the calling function, its line, a wide printf-style format and its
// arguments (wide strings as const WCHAR*). Its body is empty.
#pragma once

#include "kiv/platform/Types.h"

void OslTrace(int severity, const char* function, int line, const WCHAR* format, ...) noexcept;

#define OSL_TRACE(severity, format, ...) OslTrace(severity, __func__, __LINE__, u"" format __VA_OPT__(, ) __VA_ARGS__)
