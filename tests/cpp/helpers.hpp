// Small helpers of the runtime tests.
#pragma once
#include <string>

#include "runtime/runtime.hpp"

namespace testing_rt {
// The pending exception as "TypeName: message", cleared; "" when none.
inline std::string take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "";
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = PyObject_Str(value);
  std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  out += ": ";
  out += text != nullptr ? PyUnicode_AsUTF8(text) : "?";
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

// The value of a Python expression, evaluated in a fresh namespace.
inline rt::Ref evaluate(const char* source) {
  rt::Ref globals = rt::dict();
  return rt::Ref::steal(PyRun_String(source, Py_eval_input, globals.get(), globals.get()));
}

// The interpreter's object allocator, failing its next `failures` requests.
class FailingAllocations {
 public:
  explicit FailingAllocations(int failures) {
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &original_);
    failures_ = failures;
    PyMemAllocatorEx hook{nullptr, malloc_hook, calloc_hook, realloc_hook, free_hook};
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &hook);
  }
  ~FailingAllocations() { PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &original_); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

 private:
  static bool fails() {
    if (failures_ == 0) return false;
    --failures_;
    return true;
  }
  static void* malloc_hook(void*, size_t n) { return fails() ? nullptr : original_.malloc(original_.ctx, n); }
  static void* calloc_hook(void*, size_t n, size_t size) {
    return fails() ? nullptr : original_.calloc(original_.ctx, n, size);
  }
  static void* realloc_hook(void*, void* p, size_t n) {
    return fails() ? nullptr : original_.realloc(original_.ctx, p, n);
  }
  static void free_hook(void*, void* p) { original_.free(original_.ctx, p); }
  static inline PyMemAllocatorEx original_{};
  static inline int failures_ = 0;
};

// Runs f; returns the error it raised ("" when it returned normally).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const rt::Error&) {
    return take_error();
  }
  return "";
}
}  // namespace testing_rt
