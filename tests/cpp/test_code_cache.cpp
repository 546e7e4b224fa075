/*
 * Checks the cache that maps a function's address and a line number to a code object. Each test
 * starts with an empty cache, fills it through insert and reads it back through find, comparing
 * object identity. The last one also follows capacity as entries arrive.
 */
#include <gtest/gtest.h>

#include "runtime/detail/traceback.hpp"

namespace {
PyObject* code_for(int line) { return reinterpret_cast<PyObject*>(PyCode_NewEmpty("f.py", "fn", line)); }

TEST(CodeCache, KeyedByFunctionAndLine) {
  rt::CodeCache cache;
  // Only the addresses serve as keys, so the values stay unset.
  int first, second;
  PyObject* a = code_for(10);
  PyObject* b = code_for(10);
  ASSERT_TRUE(cache.insert(&first, 10, a));
  EXPECT_EQ(cache.find(&first, 10), a);
  // Two functions failing at the same line must not share an entry.
  EXPECT_EQ(cache.find(&second, 10), nullptr);
  ASSERT_TRUE(cache.insert(&second, 10, b));
  EXPECT_EQ(cache.find(&first, 10), a);
  EXPECT_EQ(cache.find(&second, 10), b);
  EXPECT_EQ(cache.find(&first, 11), nullptr);
}

TEST(CodeCache, LineZeroIsNeverCached) {
  rt::CodeCache cache;
  int fn;
  // The insert still reports success, although nothing is stored.
  ASSERT_TRUE(cache.insert(&fn, 0, code_for(1)));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find(&fn, 0), nullptr);
}

TEST(CodeCache, GrowsBySixtyFourAndKeepsEveryEntry) {
  rt::CodeCache cache;
  int fn;
  EXPECT_EQ(cache.capacity(), 0u);
  std::vector<PyObject*> codes;
  // Inserted out of order: the search relies on the sorted layout.
  for (int i = 0; i < 130; ++i) {
    int line = 1 + (i * 37) % 130;
    codes.push_back(code_for(line));
    ASSERT_TRUE(cache.insert(&fn, line, codes.back()));
    if (i == 0) {
      EXPECT_EQ(cache.capacity(), 64u);
    }
    if (i == 64) {
      EXPECT_EQ(cache.capacity(), 128u);
    }
  }
  EXPECT_EQ(cache.capacity(), 192u);
  EXPECT_EQ(cache.size(), 130u);
  for (int i = 0; i < 130; ++i) EXPECT_EQ(cache.find(&fn, 1 + (i * 37) % 130), codes[i]);
}
}  // namespace
