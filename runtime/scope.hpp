// Closure scopes: the variables a routine shares with the functions it makes.
#pragma once
#include <span>

#include "runtime/object.hpp"

namespace rt {

// One scope type per routine that makes nested functions. Released scopes of
// the type's own size are kept on a free list of up to 8 for reuse.
class ScopeType {
 public:
  static constexpr int kFreeListSize = 8;
  // `names` names the variables, for the unbound-variable error. `nflags`
  // plain true/false flags follow them (C truth values, not objects).
  ScopeType(std::span<const Str> names, int nflags = 0);
  ScopeType(const ScopeType&) = delete;
  ScopeType& operator=(const ScopeType&) = delete;

  // A new scope with every variable unset.
  Ref make();
  int nvars() const { return static_cast<int>(names_.size()); }
  Str name(int i) const { return names_[i]; }
  // Readies every scope type of this module (start-up).
  static void ready_all();

  void ready();

  // All members are public so that the layout stays standard: `type` comes
  // first, and a scope's type leads back to this object.
  PyTypeObject type{};
  PyObject* free_list[kFreeListSize]{};
  int nfree = 0;
  std::span<const Str> names_;
  ScopeType* next_ = nullptr;
  int nflags_ = 0;
};

// Access to the variables of a scope object.
class Scope {
 public:
  explicit Scope(Obj scope) : p_(scope.get()) {}
  // The variable's value; NameError when it has not been assigned yet.
  Ref get(int var) const {
    PyObject* v = vars()[var];
    if (v == nullptr) [[unlikely]]
      unbound(var);
    return Ref::borrow(v);
  }
  void set(int var, Obj value) const;
  // A flag of the scope; false until it is set.
  bool flag(int index) const;
  void set_flag(int index, bool value) const;
  PyObject* object() const { return p_; }

 private:
  // The variables follow the object header.
  PyObject** vars() const { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(p_) + sizeof(PyObject)); }
  [[noreturn]] void unbound(int var) const;
  PyObject* p_;
};

}  // namespace rt
