/*
 * Links the module's constants into a list as their constructors run at load time, and makes their
 * objects when the start-up walks that list. Tuples and slices fetch their parts through made(),
 * so a part not yet reached is made on demand and then kept. After a failed start-up the object
 * pointers are cleared, and the next walk makes everything again.
 */
#include "runtime/constants.hpp"

#include <cstring>

#include "runtime/module.hpp"

namespace rt {

namespace {
// The constants of this shared object, as their definitions registered them
// when it was loaded (constant-initialized, so before any of them).
const Constant* first_constant = nullptr;
const Constant* last_constant = nullptr;
}  // namespace

namespace detail {
PyObject* keyword_tuple(const Str* names, size_t count) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    PyObject* name = string_at(names[i]);
    // The tuple takes over one reference per item, so the borrowed string needs its own.
    Py_INCREF(name);
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), name);
  }
  return t.release();
}

PyObject* make_tuple(const ConstantPart* parts, size_t count) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    PyObject* part = parts[i].object();
    Py_INCREF(part);
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), part);
  }
  return t.release();
}

void make_registered_constants() {
  for (const Constant* c = first_constant; c != nullptr; c = c->next_) c->made();
}

void forget_registered_constants() {
  // The links stay, since the constructors that set them do not run again for the next start-up.
  for (const Constant* c = first_constant; c != nullptr; c = c->next_) c->object_ = nullptr;
}
}  // namespace detail

PyObject* ConstantPart::object() const {
  if (constant_ != nullptr) return constant_->made();
  if (read_ != nullptr) return read_();
  if (is_string_) return string_at(string_);
  return object_;
}

// Appends at the tail, which keeps the order of declaration within a file.
Constant::Constant() {
  if (last_constant != nullptr) {
    last_constant->next_ = this;
  } else {
    first_constant = this;
  }
  last_constant = this;
}

Constant::Constant(double value) : Constant() {
  value_ = value;
  is_float_ = true;
}

PyObject* Constant::made() const {
  if (object_ == nullptr) {
    const Constant* same = same_float();
    // A shared float gets a further reference, so each constant hands keep() one of its own.
    object_ = keep(same != nullptr ? Ref::borrow(same->object_) : Ref::steal(make()));
  }
  return object_;
}

const Constant* Constant::same_float() const {
  if (!is_float_) return nullptr;
  // Only floats already made count: of two constants 0.3, the second made takes the first's
  // object.
  for (const Constant* c = first_constant; c != nullptr; c = c->next_) {
    // The same bits: 0.0 and -0.0 stay two objects, as they are two values.
    if (c != this && c->is_float_ && c->object_ != nullptr && std::memcmp(&c->value_, &value_, sizeof value_) == 0) {
      return c;
    }
  }
  return nullptr;
}

PyObject* Constant::make() const { return PyFloat_FromDouble(value_); }

PyObject* ConstantSlice::make() const {
  return PySlice_New(parts_[0].object(), parts_[1].object(), parts_[2].object());
}

}  // namespace rt
