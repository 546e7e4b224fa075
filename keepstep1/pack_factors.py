"""Build step: the step-factor rows of step_factors.txt as C++ tables, and
the number of distinct values as a compile-time constant (a header).

Each distinct value becomes one float constant of the module (made by the
start-up); a row is a run of indexes into those values, after its leading
copies of the factor 1.0.
"""
import argparse


def parse(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            head, _, values = line.partition(":")
            key, source_line, leading = head.split()
            if not key.isidentifier() or leading not in ("1", "2"):
                raise SystemExit(f"{path}:{lineno}: bad row head {head!r}")
            rows.append((key, int(source_line), int(leading), [float(v) for v in values.split()]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--header", required=True)
    args = ap.parse_args()
    rows = parse(args.input)
    values, index_of, cells, out_rows = [], {}, [], []
    for key, line, leading, row in rows:
        first = len(cells)
        for v in row:
            if v not in index_of:
                index_of[v] = len(values)
                values.append(v)
            cells.append(index_of[v])
        out_rows.append(f"    {{S::{key}, {line}, {leading}, {first}, {len(row)}}},")
    banner = f"// Generated from {args.input.split('/')[-1]}; do not edit."
    h = [banner, "#pragma once", "", "namespace keepstep1 {",
         "// The distinct values of the factor rows, one float constant each.",
         f"constexpr int factor_value_count = {len(values)};",
         "}  // namespace keepstep1", ""]
    c = [banner, '#include "factor_rows.hpp"', "", "namespace keepstep1 {",
         f"const rt::Constant factor_values[factor_value_count] = {{{', '.join(repr(v) for v in values)}}};",
         f"const uint16_t factor_cells[] = {{{', '.join(map(str, cells))}}};",
         "const FactorRow factor_rows[] = {", *out_rows, "};",
         f"const int factor_row_count = {len(out_rows)};",
         "}  // namespace keepstep1", ""]
    for path, lines in ((args.header, h), (args.source, c)):
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))


if __name__ == "__main__":
    main()
