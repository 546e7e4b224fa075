#include "runtime/traceback.hpp"

#include <frameobject.h>

#include <cstdlib>

namespace rt {

size_t CodeCache::lower_bound(const void* function, int line) const {
  size_t lo = 0;
  size_t hi = size_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const Entry& e = entries_[mid];
    bool before = e.line < line || (e.line == line && e.function < function);
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

PyObject* CodeCache::find(const void* function, int line) const {
  if (line == 0) return nullptr;
  size_t i = lower_bound(function, line);
  if (i < size_ && entries_[i].line == line && entries_[i].function == function) {
    return entries_[i].code;
  }
  return nullptr;
}

bool CodeCache::insert(const void* function, int line, PyObject* code) {
  if (line == 0) {
    Py_DECREF(code);
    return true;
  }
  if (size_ == capacity_) {
    size_t grown = capacity_ + kGrowth;
    auto* bigger = static_cast<Entry*>(std::realloc(entries_, grown * sizeof(Entry)));
    if (bigger == nullptr) {
      Py_DECREF(code);
      return false;
    }
    entries_ = bigger;
    capacity_ = grown;
  }
  size_t i = lower_bound(function, line);
  for (size_t j = size_; j > i; --j) entries_[j] = entries_[j - 1];
  entries_[i] = Entry{line, function, code};
  ++size_;
  return true;
}

void add_traceback(CodeCache& cache, const void* function, PyObject* name, PyObject* file,
                   PyObject* globals, int line) {
  PyObject* code = cache.find(function, line);
  bool owned = false;
  if (code == nullptr) {
    // Making the code object must not see (or clobber) the pending error.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    code = reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(file), PyUnicode_AsUTF8(name), line));
    if (code != nullptr) {
      Py_INCREF(code);
      owned = true;
      if (!cache.insert(function, line, code)) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    if (code == nullptr) return;
  }
  PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                     globals, nullptr);
  if (owned) Py_DECREF(code);
  if (frame == nullptr) return;
  frame->f_lineno = line;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace rt
