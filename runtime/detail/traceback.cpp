#include "runtime/detail/traceback.hpp"

#include <cstdlib>

#include "runtime/detail/private_api.hpp"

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

void add_traceback(CodeCache& cache, const void* function, PyObject* name, PyObject* file, PyObject* globals,
                   int line) {
  // What the entry needs is made with the pending error set aside, so that
  // no failure on the way clobbers it: without a code object or a frame
  // the exception goes on without this entry.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* code = cache.find(function, line);
  bool owned = false;
  if (code == nullptr) {
    const char* file_text = PyUnicode_AsUTF8(file);
    const char* name_text = file_text != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
    if (name_text != nullptr) code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_text, name_text, line));
    if (code != nullptr) {
      Py_INCREF(code);
      owned = true;
      cache.insert(function, line, code);  // kept for later entries only when there is room
    }
  }
  PyFrameObject* frame = code != nullptr
                             ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)
                             : nullptr;
  if (owned) Py_DECREF(code);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame == nullptr) return;
  frame->f_lineno = line;
  // On failure its own error is pending, with the exception as its context.
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace rt
