#pragma once
// Shared libraries loaded while the service runs (a library it can do without, found on first use)
// and the symbols they export. Any thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::platform {

class SharedLibrary {
 public:
  // Loads the library `name`: a bare file name ("libcurl.so.4", "winhttp.dll") is looked up where the
  // system looks for libraries (never the current folder on Windows), a path is loaded as it is.
  // Nothing when it cannot be loaded; `error`, when given, then holds the system's reason.
  static std::unique_ptr<SharedLibrary> load(const std::string& name, std::string* error = nullptr);

  // Unloads the library: every address taken from it becomes invalid.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of the exported symbol `name`; nullptr when the library exports none.
  void* symbol(const std::string& name) const;

  // The exported function `name` as a pointer of type `Fn` (e.g. `int (*)(const char*)`); nullptr
  // when the library exports none.
  template <typename Fn>
  Fn function(const std::string& name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  // The name or path it was loaded by.
  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// Fills a table of function pointers from one library, stopping at the first symbol it lacks:
//   SymbolBinder bind(lib); bind(t.open, "zip_open"); bind(t.close, "zip_close"); return bind.missing();
class SymbolBinder {
 public:
  explicit SymbolBinder(const SharedLibrary& lib) : lib_(lib) {}
  template <typename Fn>
  SymbolBinder& operator()(Fn& slot, const char* name) {
    if (missing_.empty()) {
      slot = lib_.function<Fn>(name);
      if (slot == nullptr) missing_ = name;
    }
    return *this;
  }
  // The first symbol not found; empty when every one was.
  const std::string& missing() const { return missing_; }

 private:
  const SharedLibrary& lib_;
  std::string missing_;
};

// Loads the first of `names` that loads and for which `bind` finds every symbol it needs (`bind` gives
// the first one missing, or "" when all were found). Nothing when none does; `why` then says, name by
// name, what failed ("<reason>; <name> lacks <symbol>"), or "no library name given".
std::unique_ptr<SharedLibrary> load_first(const std::vector<std::string>& names,
                                          const std::function<std::string(const SharedLibrary&)>& bind,
                                          std::string& why);

}  // namespace nimbra::platform
