#include "base/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace vesk::base {

namespace {

// The dynamic loader's text for the last failure, or `fallback`. dlerror's text is per thread.
std::string loader_error(std::string fallback) {
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): its text is per thread
  return text != nullptr ? std::string(text) : std::move(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  // RTLD_LOCAL: its symbols serve only the lookups made here, never the program's own.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return fail(soname + ": cannot load it: " + loader_error("no reason given"));
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) return fail(soname_ + ": no function " + name);
  return address;
}

}  // namespace vesk::base
