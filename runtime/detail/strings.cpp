#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/access.hpp"
#include "runtime/calls.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"

namespace rt {

namespace {
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

uint64_t splitmix(uint64_t x) {
  uint64_t z = x + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
}  // namespace

void decipher(const unsigned char* in, size_t n, uint64_t key, unsigned char* out) {
  uint64_t block = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) block = splitmix(key ^ (static_cast<uint64_t>(i / 8) * kGolden));
    out[i] = in[i] ^ static_cast<unsigned char>(block >> (8 * (i % 8)));
  }
}

uint64_t segment_key(uint64_t key, int segment) { return key ^ (static_cast<uint64_t>(segment + 1) * kGolden); }

const char* BootTexts::operator[](int index) {
  if (plain_ == nullptr) {
    // Process lifetime: the texts are handed out as plain C strings.
    plain_ = static_cast<unsigned char*>(std::malloc(table_.boot_size + 1));
    if (plain_ == nullptr) return "";
    decipher(table_.boot, table_.boot_size, table_.key, plain_);
    plain_[table_.boot_size] = 0;
  }
  return reinterpret_cast<const char*>(plain_) + table_.boot_offsets[index];
}

const char* text(int id) {
  static BootTexts texts(rt_texts::string_table);
  return texts[id];
}

PyObject* text_name(int id) {
  // A plain array: nothing here is released or destroyed at exit, when the
  // interpreter is gone.
  static PyObject* names[rt_texts::boot_count] = {};
  return detail::made_once(names[id], [id]() -> PyObject* {
    const char* t = text(id);
    // No runtime text is empty: an empty one is a decipher that had no memory.
    if (*t == '\0') return PyErr_NoMemory();
    return PyUnicode_InternFromString(t);
  });
}

namespace detail {
PyObject** strings = nullptr;

void string_missing(Str s) { raise(PyExc_SystemError, text(T::string_missing), static_cast<int>(s.id)); }
}  // namespace detail

namespace {
void fetch_decompress(ModuleState& m) {
  if (m.decompress != nullptr) return;
  PyObject* mod = PyImport_ImportModule(text(T::decompress_module));
  PyObject* fn = mod ? PyObject_GetAttrString(mod, text(T::decompress_function)) : nullptr;
  Py_XDECREF(mod);
  if (fn == nullptr) {
    PyErr_Clear();
    raise(PyExc_ImportError, text(T::decompress_missing), m.import_name, text(T::decompress_module));
  }
  m.decompress = fn;
}

// memoryview.release(), keeping a pending error. A view that has handed out
// buffers of its own cannot be released; the bytes it shows stay alive with
// it, so that case is harmless and its error is dropped.
void release_view(Obj view) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    Ref::steal(PyObject_CallMethodNoArgs(view.get(), text_name(T::release_method)));
  } catch (const Error&) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}
}  // namespace

void prepare_strings(const StringTable& table) {
  ModuleState& m = state();
  if (m.strings.empty()) {
    m.strings.assign(table.nstrings, nullptr);
    m.globals.assign(table.nstrings, GlobalCache{});
    detail::global_caches = m.globals.data();  // never resized again either
    detail::namespace_slot = &m.ns;
    m.builtins_kept.assign(table.nstrings, nullptr);
    m.segment_ready.assign(table.nsegments, false);
    detail::strings = m.strings.data();  // the vector is never resized again
  }
  fetch_decompress(m);
}

void unpack_segment(int segment) {
  ModuleState& m = state();
  const StringTable& table = m.spec->strings;
  if (m.segment_ready[segment]) return;
  // A failed start-up keeps no decompression function; the functions its
  // body made fetch one again when they first run.
  fetch_decompress(m);
  const Segment& seg = table.segments[segment];
  // The deciphered bytes live in a bytes object, so that a view kept by the
  // decompression function can never outlive them; the view is released
  // after the call, so that using a kept view raises ValueError.
  Ref buffer = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(seg.size)));
  decipher(seg.data, seg.size, segment_key(table.key, segment),
           reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(buffer.get())));
  Ref view = Ref::steal(PyMemoryView_FromObject(buffer.get()));
  Ref raw = Ref::maybe(PyObject_CallOneArg(m.decompress, view.get()));
  release_view(view);
  if (raw.empty()) fail();
  if (!PyBytes_Check(raw.get()) || PyBytes_GET_SIZE(raw.get()) != seg.raw_size) {
    raise(PyExc_SystemError, text(T::segment_size), segment, static_cast<unsigned>(seg.raw_size));
  }
  const char* cursor = PyBytes_AS_STRING(raw.get());
  std::vector<Ref> made;
  made.reserve(seg.count);
  for (uint16_t i = 0; i < seg.count; ++i) {
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(cursor, seg.lengths[i], nullptr));
    cursor += seg.lengths[i];
    if (seg.interned[i]) {
      PyObject* p = s.release();
      PyUnicode_InternInPlace(&p);
      s = Ref::steal(p);
    }
    if (PyObject_Hash(s.get()) == -1) fail();
    made.push_back(std::move(s));
  }
  for (uint16_t i = 0; i < seg.count; ++i) m.strings[seg.first + i] = made[i].release();
  m.segment_ready[segment] = true;
}

}  // namespace rt
