// Names the runtime makes for itself once: a first attempt that fails (no
// memory) keeps nothing, and the next use makes the name.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "runtime/object.hpp"

namespace {
using rt::Ref;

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

// f(**mapping) for a mapping that is not a dict needs the name of keys(),
// which nothing else in these tests makes before.
TEST(RuntimeNames, ANameIsMadeAgainAfterAFailedFirstAttempt) {
  Ref callable = testing_rt::evaluate("lambda **kw: sorted(kw)");
  Ref mapping = testing_rt::evaluate("__import__('types').MappingProxyType({'b': 2, 'a': 1})");
  std::string first;
  {
    FailingAllocations no_memory(1);
    first = testing_rt::error_of([&] { rt::call_star(callable, {}, mapping); });
  }
  EXPECT_EQ(first, "MemoryError: ");
  Ref names;
  EXPECT_EQ(testing_rt::error_of([&] { names = rt::call_star(callable, {}, mapping); }), "");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(Ref::steal(PyObject_Repr(names.get())).get())), "['a', 'b']");
}

}  // namespace
