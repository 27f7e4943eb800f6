// The running kernel's side of module loading: insertion, removal and the list of loaded modules.
#pragma once

#include <cstddef>
#include <cstdio>

// Inserts the module image (the whole file) with its parameter string:
// 0, or a negative errno value.
int modkern_insert(const void *image, size_t len, const char *options);
// Removes a loaded module by name (flags 0): 0, or a negative errno value.
int modkern_remove(const char *name);
// The list of loaded modules in the format of /proc/modules, or null.
FILE *modkern_open_list(void);
