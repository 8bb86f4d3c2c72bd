/* Loading the shared library at run time, as host applications do, and
 * finding its exports by name. */
#ifndef TRQSCAN_HOST_LIBRARY_H
#define TRQSCAN_HOST_LIBRARY_H

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE LibraryHandle;
#else
#include <dlfcn.h>
typedef void* LibraryHandle;
#endif

static LibraryHandle g_library;

static void* FindExport(const char* name) {
#if defined(_WIN32)
    return (void*)GetProcAddress(g_library, name);
#else
    return dlsym(g_library, name);
#endif
}

static int LoadLibraryFile(void) {
#if defined(_WIN32)
    g_library = LoadLibraryA(TRQSCAN_LIBRARY_FILE);
#else
    g_library = dlopen(TRQSCAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    return g_library != NULL;
}

static int UnloadLibrary(void) {
#if defined(_WIN32)
    return FreeLibrary(g_library) ? 1 : 0;
#else
    return dlclose(g_library) == 0 ? 1 : 0;
#endif
}

#endif
