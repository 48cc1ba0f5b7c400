// The operating system's headers the tool needs, in one place: Windows
// wants its macros set before <windows.h>.
#ifndef TESSERA_CLI_SYSTEM_H
#define TESSERA_CLI_SYSTEM_H

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#endif
