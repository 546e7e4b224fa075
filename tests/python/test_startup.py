"""Module start-up: re-import, second interpreter, failing bodies, class
creation hooks. A module body runs once per process, so every case that
needs a fresh body runs in a fresh interpreter."""
import os
import sys
import tempfile
import textwrap
import unittest

import support

import keepslot

# growth(step, rounds, measure): what measure() gains over `rounds` steps,
# after warm-up steps that fill the interpreter's free lists. The type
# attribute cache keeps names looked up last, made anew by the import system
# on each import: it is emptied before each measure.
GROWTH = textwrap.dedent("""
    import gc, importlib, sys, tracemalloc
    def settled(measure):
        gc.collect()
        sys._clear_type_cache()
        return measure()
    def growth(step, rounds, measure):
        for _ in range(100):
            step()
        before = settled(measure)
        for _ in range(rounds):
            step()
        return settled(measure) - before
""")

# The first module of the stand-in host that each module's body imports.
FIRST_HOST_IMPORT = {
    "keepslot": "record_base_provider", "keepstep0": "steparray", "keepstep1": "multitensor",
    "attention": "operator_base_module", "gridtimes": "flag_module", "scalefold": "kinds_module",
    "brazework": "pass_base_module", "corvinDiT_nodes": "query_module", "nodes": "source_module_a",
    "chartrecast": "workflow_files", "chartreshape": "stepweb",
}


# A provider whose RecordBase stands for two bases, A and B, of the
# metaclasses MetaA and MetaB that the source before it defines.
TWO_BASES = """
class A(metaclass=MetaA): pass
class B(metaclass=MetaB): pass
class Alias:
    def __mro_entries__(self, bases):
        return (A, B)
RecordBase = Alias()
"""


class HostOverride:
    """A folder of provider modules that shadow the stand-in host's."""

    def __init__(self, **modules):
        self.dir = tempfile.TemporaryDirectory()
        for name, source in modules.items():
            with open(os.path.join(self.dir.name, name + ".py"), "w") as f:
                f.write(textwrap.dedent(source))

    def run(self, code):
        """What `code`, run in a fresh interpreter over these modules, reported."""
        return support.fresh_run(textwrap.dedent(code), extra_path=[self.dir.name])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.dir.cleanup()


class Reimport(unittest.TestCase):
    def test_reimport_after_removal_gives_the_same_module_without_rerunning(self):
        final = keepslot.final_module_dict
        keepslot.marker = "kept"
        del sys.modules["keepslot"]
        try:
            import keepslot as again
        finally:
            sys.modules["keepslot"] = keepslot
        self.assertIs(again, keepslot)
        self.assertIs(again.final_module_dict, final)
        self.assertEqual(again.marker, "kept")
        del keepslot.marker

    def test_modules_share_one_function_type(self):
        import scalefold
        self.assertIs(type(scalefold.apply_scale_table), type(keepslot.keepslot_record.dispatch))

    def test_second_interpreter_is_refused(self):
        proc = support.run_python(textwrap.dedent("""
            import keepslot, _xxsubinterpreters as interp
            sub = interp.create()
            try:
                interp.run_string(sub, "import keepslot")
            except interp.RunFailedError as e:
                print("refused:", e)
            else:
                print("imported")
            interp.destroy(sub)
        """))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("refused: <class 'ImportError'>", proc.stdout)
        self.assertIn("supports only the interpreter that first imported it", proc.stdout)


class FailingBodies(unittest.TestCase):
    def test_import_fails_at_line_5_after_the_earlier_names_were_bound(self):
        with HostOverride(first_provider="primary_kinds = set()\n") as host:
            seen = host.run('report(**import_failure("keepslot"))')
        self.assertEqual((seen["error"], seen["entries"]), ("ImportError", [["<module>", 5]]))
        self.assertEqual(seen["message"], "module 'first_provider' has no name 'get_primary_handler' to import")
        self.assertEqual(seen["bound"], ["RecordBase", "get_secondary_handler", "secondary_kinds"])
        self.assertFalse(seen["in_modules"])

    def test_failed_body_leaves_no_module_and_a_later_import_starts_again(self):
        with HostOverride(first_provider="primary_kinds = set()\n") as host:
            seen = host.run("""
                import importlib.util
                spec = importlib.util.find_spec("keepslot")
                module = importlib.util.module_from_spec(spec)
                try:
                    spec.loader.exec_module(module)   # not entered in sys.modules beforehand
                except ImportError:
                    pass
                left = "keepslot" in sys.modules
                import first_provider
                first_provider.get_primary_handler = lambda: None
                import keepslot
                report(left=left, same=keepslot is module, has_class=hasattr(keepslot, "keepslot_record"))
            """)
        self.assertEqual(seen, {"left": False, "same": False, "has_class": True})

    def test_missing_provider_module_fails_at_its_line(self):
        with HostOverride(second_provider="raise ModuleNotFoundError('no second provider', name='second_provider')\n") as host:
            seen = host.run("""
                try:
                    import keepslot
                except ImportError as e:
                    report(entries=entries(e, "keepslot.py"), kind=type(e).__name__)
            """)
        self.assertEqual(seen, {"entries": [["<module>", 4]], "kind": "ModuleNotFoundError"})

    def test_blocked_decompression_module_fails_before_any_entry(self):
        with HostOverride() as host:
            seen = host.run("""
                sys.modules["zlib"] = None
                try:
                    import keepslot
                except ImportError as e:
                    report(entries=entries(e, "keepslot.py"), msg=str(e))
            """)
        self.assertEqual(seen["entries"], [])
        self.assertIn("keepslot", seen["msg"])
        self.assertIn("zlib", seen["msg"])

    def test_the_view_lent_to_the_decompression_function_is_released(self):
        with HostOverride() as host:
            seen = host.run("""
                import types, zlib
                kept = []
                def keeping(data):
                    kept.append(data)
                    return zlib.decompress(data)
                sys.modules["zlib"] = types.SimpleNamespace(decompress=keeping)
                import keepslot
                sys.modules["zlib"] = zlib
                try:
                    kept[0][0]
                    outcome = "readable"
                except ValueError:
                    outcome = "released"
                report(outcome=outcome, lent=len(kept) > 0)
            """)
        self.assertEqual(seen, {"outcome": "released", "lent": True})

    def test_a_failed_start_up_keeps_no_decompression_function(self):
        stand_ins = {  # what the stand-in does, the error and a text of its message
            "raises": ("raise OSError('stand-in')", "OSError", "stand-in"),
            "wrong size": ("return b'short'", "SystemError", "segment 0 of the constant table did not decode"),
        }
        for label, (body, kind, text) in stand_ins.items():
            with self.subTest(label), HostOverride() as host:
                seen = host.run("""
                    import types, zlib
                    def stand_in(data):
                        %s
                    sys.modules["zlib"] = types.SimpleNamespace(decompress=stand_in)
                    try:
                        import keepslot
                    except Exception as e:
                        failed = [type(e).__name__, str(e)]
                    sys.modules["zlib"] = zlib
                    import keepslot
                    report(failed=failed, works=keepslot.keepslot_record.__name__)
                """ % body)
                self.assertEqual(seen["failed"][0], kind)
                self.assertIn(text, seen["failed"][1])
                self.assertEqual(seen["works"], "keepslot_record")

    def test_function_kept_from_a_failed_body_stays_callable(self):
        provider = """
            kept = {}
            class Meta(type):
                def __new__(mcls, name, bases, ns):
                    if name == "keepslot_record":
                        kept.update(ns)
                        raise LookupError("refused by the metaclass")
                    return super().__new__(mcls, name, bases, ns)
            class RecordBase(metaclass=Meta): pass
        """
        with HostOverride(record_base_provider=provider) as host:
            seen = host.run("""
                import record_base_provider as p, first_provider, host_recording
                try:
                    import keepslot
                except LookupError as e:
                    where = entries(e, "keepslot.py")
                first_provider.handler = host_recording.RecordingHandler("h")
                result = p.kept["dispatch"](None, "payload", host_recording.Subject("image"))
                report(where=where, result=result, calls=len(first_provider.handler.calls))
            """)
        self.assertEqual(seen, {"where": [["<module>", 8]], "result": None, "calls": 1})

    def test_registry_type_of_the_wrong_size_is_refused(self):
        with HostOverride() as host:
            seen = host.run("""
                import keepslot, types
                registry = [m for n, m in sys.modules.items() if n.startswith("_stepcache_shared")]
                shared = type(keepslot.keepslot_record.dispatch)
                report(registered=len(registry) == 1 and getattr(registry[0], shared.__name__) is shared)
            """)
            self.assertEqual(seen, {"registered": True})
            seen = host.run("""
                import types
                fake = types.ModuleType("_stepcache_shared_abi1")
                fake.compiled_function = type("compiled_function", (), {})
                sys.modules[fake.__name__] = fake
                try:
                    import keepslot
                except TypeError as e:
                    report(entries=entries(e, "keepslot.py"), msg=str(e))
            """)
        self.assertEqual(seen["entries"], [["<module>", 1]])
        self.assertIn("compiled_function", seen["msg"])

    def test_submodule_fallback_for_a_missing_attribute(self):
        # The name is a loaded submodule that its package does not expose.
        with HostOverride(record_base_provider="", **{"record_base_provider_RecordBase": ""}) as host:
            seen = host.run("""
                import importlib, record_base_provider
                sub = importlib.import_module("record_base_provider_RecordBase")
                sys.modules["record_base_provider.RecordBase"] = type("RecordBase", (), {})
                import keepslot
                report(same=keepslot.RecordBase is sys.modules["record_base_provider.RecordBase"])
            """)
        self.assertEqual(seen, {"same": True})


class LoadedBySpec(unittest.TestCase):
    """The create and exec steps run by importlib's own calls."""

    def test_the_create_step_copies_the_spec_attributes(self):
        # Each spec's module as the create step makes it: which spec attribute
        # each of the four names holds ("-" where it is not set; a module
        # object starts with __loader__ and __package__ None).
        specs = {
            "found": ("found", {"__loader__": "loader", "__file__": "origin", "__package__": "parent",
                                "__path__": "-"}),
            "package": ("importlib.util.spec_from_file_location('keepslot', found.origin,"
                        " submodule_search_locations=['/nowhere'])",
                        {"__loader__": "loader", "__file__": "origin", "__package__": "parent",
                         "__path__": "submodule_search_locations"}),
            "bare": ("types.SimpleNamespace(name='keepslot', origin=found.origin)",
                     {"__loader__": "None", "__file__": "origin", "__package__": "None", "__path__": "-"}),
        }
        with HostOverride() as host:
            seen = host.run("""
                import importlib.util, types
                found = importlib.util.find_spec("keepslot")
                attrs = ("loader", "origin", "parent", "submodule_search_locations")
                def held(ns, spec, key):
                    if key not in ns:
                        return "-"
                    v = ns[key]
                    return next((a for a in attrs if hasattr(spec, a) and (getattr(spec, a) is v
                                 or (isinstance(v, str) and getattr(spec, a) == v))), repr(v))
                made = {}
                for label, source in %r.items():
                    spec = eval(source)
                    ns = vars(found.loader.create_module(spec))
                    made[label] = {k: held(ns, spec, k) for k in ("__loader__", "__file__", "__package__", "__path__")}
                import keepslot
                report(made=made, imported=[keepslot.__package__, hasattr(keepslot, "__path__"),
                                            keepslot.__spec__ is found or keepslot.__spec__ == found])
            """ % {label: source for label, (source, _) in specs.items()})
        for label, (_, expected) in specs.items():
            with self.subTest(label):
                self.assertEqual(seen["made"][label], expected)
        # A top-level module, as a plain-Python one: an empty __package__, no __path__.
        self.assertEqual(seen["imported"], ["", False, True])

    def test_the_body_finds_its_module_in_sys_modules(self):
        # The first host import of the body notes what sys.modules holds.
        provider = """
            import sys
            seen = sys.modules.get("keepslot")
            class RecordBase: pass
        """
        with HostOverride(record_base_provider=provider) as host:
            seen = host.run("""
                import importlib.util, record_base_provider as p
                del sys.modules["record_base_provider"]
                spec = importlib.util.find_spec("keepslot")
                module = importlib.util.module_from_spec(spec)
                before = "keepslot" in sys.modules
                spec.loader.exec_module(module)
                import record_base_provider as p
                report(before=before, during=p.seen is module, after=sys.modules.get("keepslot") is module)
            """)
        self.assertEqual(seen, {"before": False, "during": True, "after": True})

    def test_a_second_module_object_is_refused_and_the_first_stays(self):
        with HostOverride() as host:
            seen = host.run("""
                import importlib.util
                spec = importlib.util.find_spec("keepslot")
                first = importlib.util.module_from_spec(spec)
                second = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(first)
                try:
                    spec.loader.exec_module(second)
                    refused = None
                except Exception as e:
                    refused = [type(e).__name__, str(e)]
                import keepslot
                report(distinct=first is not second, refused=refused, kept=keepslot is first,
                       usable=keepslot.keepslot_record.dispatch.__qualname__,
                       second_empty=not hasattr(second, "keepslot_record"))
            """)
        self.assertEqual(seen, {"distinct": True, "kept": True, "usable": "keepslot_record.dispatch",
                                "second_empty": True,
                                "refused": ["RuntimeError", "keepslot: the module body belongs to another module object"]})


class RepeatedStartUp(unittest.TestCase):
    """What runs again and again in one process leaves memory flat."""

    def test_start_ups_that_fail_and_are_tried_again_keep_no_memory(self):
        # Each body fails at its first host import (blocked by a None in
        # sys.modules), after its constants.
        rounds = support.iterations(2000)
        with HostOverride() as host:
            seen = host.run(GROWTH + textwrap.dedent("""
                def attempt(name):
                    try:
                        importlib.import_module(name)
                    except ImportError:
                        return
                    raise AssertionError(name + " imported")
                first_imports = %r
                sys.modules.update(dict.fromkeys(first_imports.values()))
                tracemalloc.start()
                traced = lambda: tracemalloc.get_traced_memory()[0]
                grown = {n: growth(lambda: attempt(n), %d, traced) for n in first_imports}
                tracemalloc.stop()
                for n, first in first_imports.items():
                    del sys.modules[first]
                    importlib.import_module(n)
                import keepstep1
                report(grown=grown, table={k: v.data for k, v in keepstep1.step_factor_table.items()})
            """ % (FIRST_HOST_IMPORT, rounds)))
        for name, grown in seen["grown"].items():
            with self.subTest(name):
                self.assertLess(grown, 32 * 1024, "%d failed start-ups kept %d bytes" % (rounds, grown))
        # The constants made once serve the start-up that gets through.
        import keepstep1
        self.assertEqual(seen["table"], {k: v.data for k, v in keepstep1.step_factor_table.items()})

    def test_imports_again_after_removal_keep_no_memory(self):
        # A module's state block has size 0: blocks are counted, not summed.
        rounds = support.iterations(2000)
        with HostOverride() as host:
            seen = host.run(GROWTH + textwrap.dedent("""
                def again(name):
                    del sys.modules[name]
                    importlib.import_module(name)
                tracemalloc.start()
                blocks = lambda: len(tracemalloc.take_snapshot().traces)
                names = %r
                for n in names:
                    importlib.import_module(n)
                report(**{n: growth(lambda: again(n), %d, blocks) for n in names})
            """ % (list(FIRST_HOST_IMPORT), rounds)))
        for name, grown in seen.items():
            with self.subTest(name):
                self.assertLess(grown, 256, "%d imports kept %d blocks" % (rounds, grown))


class ClassCreation(unittest.TestCase):
    def test_bases_hooks_and_metaclass(self):
        cases = {
            "mro_entries": ("""
                class Real: pass
                class Alias:
                    def __mro_entries__(self, bases):
                        return (Real,)
                RecordBase = Alias()
            """, """
                import keepslot, record_base_provider as p
                cls = keepslot.keepslot_record
                report(bases=[b.__name__ for b in cls.__bases__],
                       orig=cls.__dict__.get("__orig_bases__") == (p.RecordBase,))
            """, {"bases": ["Real"], "orig": True}),
            "not_a_tuple": ("""
                class Alias:
                    def __mro_entries__(self, bases):
                        return [object]
                RecordBase = Alias()
            """, """
                try:
                    import keepslot
                except TypeError as e:
                    report(entries=entries(e, "keepslot.py"), msg=str(e))
            """, {"entries": [["<module>", 8]], "msg": "__mro_entries__ of a base must return a tuple"}),
            "conflict": (textwrap.dedent("""
                class MetaA(type): pass
                class MetaB(type): pass
            """) + TWO_BASES, """
                try:
                    import keepslot
                except TypeError as e:
                    report(entries=entries(e, "keepslot.py"), conflict="metaclass conflict" in str(e))
            """, {"entries": [["<module>", 8]], "conflict": True}),
            # A later base's metaclass derives from the first's: it is the
            # one chosen, its __prepare__ the one called, as `class` does.
            "later_metaclass": (textwrap.dedent("""
                class MetaA(type): pass
                class MetaB(MetaA):
                    @classmethod
                    def __prepare__(mcls, name, bases):
                        return {"prepared_for": name}
            """) + TWO_BASES + "class Twin(A, B): pass\n", """
                import keepslot, record_base_provider as p
                cls = keepslot.keepslot_record
                report(meta=type(cls).__name__, prepared=cls.__dict__.get("prepared_for"),
                       as_class_statement=[type(p.Twin).__name__, p.Twin.__dict__.get("prepared_for")])
            """, {"meta": "MetaB", "prepared": "keepslot_record", "as_class_statement": ["MetaB", "Twin"]}),
            "prepare": ("""
                calls = []
                class Meta(type):
                    @classmethod
                    def __prepare__(mcls, name, bases):
                        calls.append((name, [b.__name__ for b in bases]))
                        return {"prepared": True}
                class RecordBase(metaclass=Meta): pass
            """, """
                import keepslot, record_base_provider as p
                cls = keepslot.keepslot_record
                report(calls=p.calls[1:], meta=type(cls).__name__, prepared=cls.prepared)
            """, {"calls": [["keepslot_record", ["RecordBase"]]], "meta": "Meta", "prepared": True}),
        }
        for label, (provider, code, expected) in cases.items():
            with self.subTest(label), HostOverride(record_base_provider=provider) as host:
                self.assertEqual(host.run(code), expected)


if __name__ == "__main__":
    unittest.main()
