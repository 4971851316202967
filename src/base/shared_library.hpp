#pragma once

// A shared library loaded while the program runs (dlopen) rather than at its start, for the
// libraries that only some of the program's paths need: a path that never needs one never
// maps it. A library once loaded stays loaded until the process ends.

#include <string>

#include "base/error.hpp"

namespace vesk::base {

class SharedLibrary {
 public:
  // Loads the library `soname`, a versioned name such as "libcurl.so.4", with every symbol
  // bound at once; fails with the dynamic loader's reason ("libcurl.so.4: cannot load it: …").
  static Result<SharedLibrary> open(const std::string& soname);

  // The function `name` of the library, as a pointer of type F; fails when it has none
  // ("libcurl.so.4: no function curl_url").
  template <typename F>
  Result<F> function(const char* name) const {
    void* address = VESK_TRY(symbol(name));
    // Function and object pointers have the same size on every target of the program: POSIX
    // requires it of dlsym's result.
    return reinterpret_cast<F>(address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace vesk::base
