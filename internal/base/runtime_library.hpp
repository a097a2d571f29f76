// A shared library loaded at run time (dlopen) instead of linked: for
// libraries that only some runs need, so that the others do not pay for
// loading them at start-up. A loaded library is never unloaded: the
// functions taken from it stay valid for the rest of the process.
//
// Thread-safety: open and symbol may be called from any thread.
#pragma once

namespace quorvane {

class RuntimeLibrary {
 public:
  // Loads the library by its installed name (such as "libcurl.so.4"),
  // with lazy binding and its symbols kept local. An empty library when it
  // cannot be loaded.
  static RuntimeLibrary open(const char* soname);

  explicit operator bool() const { return handle_ != nullptr; }

  // The function `name` as a pointer of type Fn (such as
  // decltype(&curl_easy_init)); null when the library is empty or has no
  // such symbol. Requires: Fn is the function's true type.
  template <class Fn>
  Fn symbol(const char* name) const {
    return reinterpret_cast<Fn>(address(name));
  }
  // Sets fn to symbol<Fn>(name); true when it was found.
  template <class Fn>
  bool bind(Fn& fn, const char* name) const {
    fn = symbol<Fn>(name);
    return fn != nullptr;
  }

 private:
  explicit RuntimeLibrary(void* handle) : handle_(handle) {}
  void* address(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace quorvane
