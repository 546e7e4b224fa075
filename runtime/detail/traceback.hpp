// Traceback entries for failures inside module routines.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace rt {

// Code objects for traceback entries, one per (function, line), kept sorted
// so that a look-up is a binary search. Room grows 64 entries at a time.
class CodeCache {
 public:
  static constexpr size_t kGrowth = 64;
  PyObject* find(const void* function, int line) const;  // borrowed or null
  // Takes over `code`; returns false (and releases it) when out of memory.
  bool insert(const void* function, int line, PyObject* code);
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    int line;
    const void* function;
    PyObject* code;
  };
  size_t lower_bound(const void* function, int line) const;
  Entry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Adds an entry for `function` (any stable key), named `name`, at `line` to
// the pending exception's traceback.
void add_traceback(CodeCache& cache, const void* function, PyObject* name, PyObject* file, PyObject* globals, int line);

}  // namespace rt
