"""Build step: turn a module's list of texts into a packed, enciphered table.

Input format (one entry a line, '#' starts a comment line):

    [boot]                  texts needed before the interpreter can help
    name = text             (C strings: enciphered only)
    [module]                strings the module body decodes when it runs
    ident                   the text is the identifier itself
    ident = text            any text; a text in double quotes is a
                            Python string literal (for escapes)
    [function NAME]         strings decoded on the first call of NAME

Identifiers become `S::ident` (a string of the module table) or
`Boot::name` (a boot text). A text that two function segments need is
moved to the module segment. Strings that are valid identifiers are
interned at run time; other texts (messages) are not. The header shows
each text in a comment beside its `S::` identifier; comments never reach
the shared object.
"""
import argparse
import ast
import json
import zlib

GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def splitmix(x):
    x = (x + GOLDEN) & MASK
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def encipher(data: bytes, key: int) -> bytes:
    out = bytearray(len(data))
    block = 0
    for i, b in enumerate(data):
        if i % 8 == 0:
            block = splitmix(key ^ ((i // 8) * GOLDEN & MASK))
        out[i] = b ^ ((block >> (8 * (i % 8))) & 0xFF)
    return bytes(out)


def key_for(namespace: str) -> int:
    h = 0xCBF29CE484222325
    for ch in namespace.encode():
        h = ((h ^ ch) * 0x100000001B3) & MASK
    return h


def parse(path):
    sections = []  # (kind, name, [(ident, text)])
    current = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if stripped.startswith("["):
                head = stripped.strip("[]").split()
                kind = head[0]
                if kind not in ("boot", "module", "function"):
                    raise SystemExit(f"{path}:{lineno}: unknown section {kind}")
                current = (kind, head[1] if len(head) > 1 else "", [])
                sections.append(current)
                continue
            if current is None:
                raise SystemExit(f"{path}:{lineno}: entry outside a section")
            if "=" in stripped:
                ident, text = stripped.split("=", 1)
                ident, text = ident.strip(), text.strip()
                if text.startswith('"'):
                    text = ast.literal_eval(text)
            else:
                ident = text = stripped
            if not ident.isidentifier():
                raise SystemExit(f"{path}:{lineno}: {ident!r} is not an identifier")
            current[2].append((ident, text))
    return sections


def comment_text(text: str) -> str:
    """`text` quoted and escaped to printable ASCII, safe as the end of a
    line comment whatever it holds: no line break, and the line ends with
    the closing quote, never with a backslash."""
    return json.dumps(text).replace("\x7f", "\\u007f")


def c_bytes(data: bytes) -> str:
    if not data:
        return "0"
    rows = []
    for i in range(0, len(data), 20):
        rows.append(", ".join(str(b) for b in data[i:i + 20]))
    return ",\n    ".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    ns = args.namespace
    key = key_for(ns)
    sections = parse(args.input)

    boot = [e for kind, _, entries in sections if kind == "boot" for e in entries]
    module_entries = [e for kind, _, entries in sections if kind == "module" for e in entries]
    functions = [(name, entries) for kind, name, entries in sections if kind == "function"]

    # One identifier names one text throughout the module.
    seen = {}
    for ident, text in module_entries + [e for _, es in functions for e in es]:
        if seen.setdefault(ident, text) != text:
            raise SystemExit(f"{args.input}: {ident} names two different texts")

    # A text needed by two functions, or by the body, is decoded with the body.
    owners = {}
    for name, entries in functions:
        for ident, _ in entries:
            owners.setdefault(ident, set()).add(name)
    module_idents = [i for i, _ in module_entries]
    module_set = set(module_idents)
    for name, entries in functions:
        for ident, _ in entries:
            if ident not in module_set and len(owners[ident]) > 1:
                module_idents.append(ident)
                module_set.add(ident)
    segments = [("module", module_idents)]
    for name, entries in functions:
        own = []
        for ident, _ in entries:
            if ident not in module_set and ident not in own:
                own.append(ident)
        segments.append((name, own))

    ids = {}
    seg_data = []
    for seg_index, (name, idents) in enumerate(segments):
        first = len(ids)
        texts = []
        for ident in idents:
            if ident in ids:
                continue
            ids[ident] = len(ids)
            texts.append(seen[ident])
        encoded = [t.encode("utf-8") for t in texts]
        raw = b"".join(encoded)
        packed = encipher(zlib.compress(raw, 9), key ^ (seg_index + 1) * GOLDEN & MASK)
        seg_data.append((name, first, encoded, texts, packed, len(raw)))

    boot_raw = b"".join(t.encode("utf-8") + b"\0" for _, t in boot)
    boot_offsets = []
    off = 0
    for _, t in boot:
        boot_offsets.append(off)
        off += len(t.encode("utf-8")) + 1
    boot_packed = encipher(boot_raw, key)

    h = [f"// Generated from {args.input.split('/')[-1]}; do not edit.",
         "#pragma once", '#include "runtime/object.hpp"', '#include "runtime/detail/strings.hpp"', "", f"namespace {ns} {{", "namespace S {"]
    for ident, i in ids.items():
        h.append(f"inline constexpr rt::Str {ident}{{{i}}};  // {comment_text(seen[ident])}")
    h += ["}  // namespace S", "namespace Seg {"]
    for i, (name, *_rest) in enumerate(seg_data):
        h.append(f"inline constexpr int {name} = {i};")
    h += ["}  // namespace Seg", "namespace Boot {"]
    for i, (ident, _) in enumerate(boot):
        h.append(f"inline constexpr int {ident} = {i};")
    h += ["}  // namespace Boot", f"inline constexpr int boot_count = {len(boot)};",
          "extern const rt::StringTable string_table;", f"}}  // namespace {ns}", ""]

    c = [f"// Generated from {args.input.split('/')[-1]}; do not edit.",
         f'#include "{ns}_strings.h"', "", "namespace {"]
    for i, (name, first, encoded, texts, packed, raw_len) in enumerate(seg_data):
        c.append(f"const unsigned char seg{i}_data[] = {{\n    {c_bytes(packed)}}};")
        lens = ", ".join(str(len(e)) for e in encoded) or "0"
        c.append(f"const uint32_t seg{i}_lengths[] = {{{lens}}};")
        flags = ", ".join("1" if t.isidentifier() else "0" for t in texts) or "0"
        c.append(f"const uint8_t seg{i}_interned[] = {{{flags}}};")
    c.append(f"const rt::Segment segments[] = {{")
    for i, (name, first, encoded, texts, packed, raw_len) in enumerate(seg_data):
        c.append(f"    {{seg{i}_data, {len(packed)}, {raw_len}, {first}, {len(encoded)}, seg{i}_lengths, seg{i}_interned}},")
    c.append("};")
    c.append(f"const unsigned char boot_data[] = {{\n    {c_bytes(boot_packed)}}};")
    c.append(f"const uint32_t boot_offsets[] = {{{', '.join(map(str, boot_offsets)) or '0'}}};")
    c.append("}  // namespace")
    c.append("")
    c.append(f"const rt::StringTable {ns}::string_table = {{")
    c.append(f"    {key}ULL, segments, {len(seg_data)}, {len(ids)},")
    c.append(f"    boot_data, {len(boot_raw)}, boot_offsets, {len(boot)}}};")
    c.append("")
    with open(args.header, "w", encoding="utf-8") as f:
        f.write("\n".join(h))
    with open(args.source, "w", encoding="utf-8") as f:
        f.write("\n".join(c))


if __name__ == "__main__":
    main()
