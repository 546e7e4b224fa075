"""What the built shared objects show to the outside: one export each, and
none of their names or messages in plain text."""
import glob
import os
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


class BuiltFiles(unittest.TestCase):
    def test_every_module_exports_only_its_entry(self):
        modules = tables()
        self.assertIn("keepslot", [m for m, _ in modules])
        for name, _ in modules:
            with self.subTest(name):
                self.assertEqual(support.exported_symbols(support.module_file(name)), ["PyInit_" + name])

    def test_no_name_or_message_in_plain_text(self):
        shared = runtime_texts()
        for name, texts in tables():
            with self.subTest(name):
                data = support.alloc_section_bytes(support.module_file(name))
                plain = sorted({t for t in texts + shared
                                if checkable(t, name) and t.encode("utf-8") in data})
                self.assertEqual(plain, [])

    def test_the_scan_would_see_a_plain_text(self):
        data = support.alloc_section_bytes(support.module_file("keepslot"))
        self.assertIn(b"PyInit_keepslot", data)
        for text in ("keepslot_record", "dispatch", "record_base_provider"):
            self.assertNotIn(text.encode(), data)


if __name__ == "__main__":
    unittest.main()
