/*
 * Turns a failed dlopen into lookups that return null.
 */
#include "internal/base/runtime_library.hpp"

#include <dlfcn.h>

namespace quorvane {

RuntimeLibrary RuntimeLibrary::open(const char* soname) {
  return RuntimeLibrary(::dlopen(soname, RTLD_LAZY | RTLD_LOCAL));
}

void* RuntimeLibrary::address(const char* name) const {
  // On Linux dlsym takes a null handle as RTLD_DEFAULT and would search the global scope instead.
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

}  // namespace quorvane
