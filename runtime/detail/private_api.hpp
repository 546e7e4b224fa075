// The interpreter's private API and object layouts that the fast paths rely
// on (int digits, dict version tags, string hashes, frame lines, the type
// look-up). They hold for CPython 3.10 alone: a build against any other
// version stops here instead of misreading objects at run time.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <longintrepr.h>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "the runtime reads interpreter internals of CPython 3.10 only");
