"""What the built shared objects show to the outside: one export each, and
none of their names or messages in plain text."""
import glob
import os
import re
import subprocess
import sys
import unittest

import support

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "runtime"))
import pack_strings  # noqa: E402  (the build step's own reader of the tables)


def tables():
    """(module import name, [texts]) for every module's strings file."""
    found = []
    for path in sorted(glob.glob(os.path.join(ROOT, "*", "*strings.txt"))):
        sections = pack_strings.parse(path)
        boot = dict(e for kind, _, entries in sections if kind == "boot" for e in entries)
        texts = [t for kind, _, entries in sections if kind != "boot" for _, t in entries]
        found.append((boot["module_name"], texts + [boot["source_file"]]))
    return found


def runtime_texts():
    sections = pack_strings.parse(os.path.join(ROOT, "runtime", "texts.txt"))
    return [t for _, _, entries in sections for _, t in entries]


def checkable(text, module_name):
    # Dunder names are the interpreter's own; short texts occur by chance;
    # the import name is part of the one exported symbol.
    return len(text) >= 6 and not text.startswith("__") and text not in module_name


def words(data):
    """The identifier-like words and the whole C strings of some bytes."""
    found = set(re.findall(rb"[A-Za-z0-9_]+", data))
    found.update(data.split(b"\0"))
    return found


def cxx_library_words():
    """Words of the C++ library's own messages: inlined library code brings
    some of them ("vector", "create") into every shared object."""
    lib = subprocess.run(["g++", "-print-file-name=libstdc++.so.6"], capture_output=True, text=True).stdout.strip()
    return words(support.alloc_section_bytes(os.path.realpath(lib))) if os.path.isabs(lib) else set()


def plain_texts(data, texts, allowed):
    """The texts that stand in `data` in plain: as a whole C string, as a
    word, or (for texts that are not single words) anywhere."""
    present = words(data)
    out = set()
    for t in texts:
        b = t.encode("utf-8")
        if re.fullmatch(rb"[A-Za-z0-9_]+", b):
            if b in present and b not in allowed:
                out.add(t)
        elif b in data:
            out.add(t)
    return sorted(out)


class BuiltFiles(unittest.TestCase):
    def test_every_module_exports_only_its_entry(self):
        modules = tables()
        self.assertIn("keepslot", [m for m, _ in modules])
        for name, _ in modules:
            with self.subTest(name):
                self.assertEqual(support.exported_symbols(support.module_file(name)), ["PyInit_" + name])

    def test_no_name_or_message_in_plain_text(self):
        shared = runtime_texts()
        allowed = cxx_library_words()
        for name, texts in tables():
            with self.subTest(name):
                data = support.alloc_section_bytes(support.module_file(name))
                candidates = [t for t in texts + shared if checkable(t, name)]
                self.assertEqual(plain_texts(data, candidates, allowed), [])

    def test_the_scan_would_see_a_plain_text(self):
        data = support.alloc_section_bytes(support.module_file("keepslot"))
        self.assertEqual(plain_texts(data, ["PyInit_keepslot", "keepslot_record"], set()), ["PyInit_keepslot"])
        self.assertEqual(plain_texts(b"x\0a message here\0", ["a message here", "message"], set()),
                         ["a message here", "message"])
        for text in ("keepslot_record", "dispatch", "record_base_provider"):
            self.assertNotIn(text.encode(), data)


if __name__ == "__main__":
    unittest.main()
