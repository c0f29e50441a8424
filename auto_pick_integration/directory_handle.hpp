#pragma once

// An open directory, as the system names one: a descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using DirectoryHandle = void*;
#else
using DirectoryHandle = int;
#endif
