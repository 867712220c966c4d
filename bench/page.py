"""Rewrites the tables of docs/performance.md from the newest kept outputs.

usage: python bench/page.py [--page PAGE] [--kept DIR]

Each table of the page that comes from a kept output of bench/run.py is marked
by a comment line naming the kind of output, the rows and the columns:

    <!-- table: peers; rows: ^haar_level \\| 1x1x8192; columns: function, size, peer, zorv, peer, speed-up -->

A kind may be "codec|peers": the newest kept output of either (the first on
the same day), as when the codec's rows were kept apart (--keep codec lossy).

Rows are chosen by a regular expression searched in "function | size | peer |
memory" (the first four cells joined so), columns by their heads in order (a head
that is there twice, as "peer", is taken in turn). The table under the comment
and the source line under the table are replaced by those of the newest file
docs/bench/<date>/<kind>.txt, from its table of ranges when it has one. The
prose around the tables is left as it is: read it against the new figures.
"""
import argparse
import pathlib
import re
import sys

from bench.harness import render
from bench.run import KEEP_DIR, ROOT, tables_in

MARK = re.compile(r"^<!-- table: (?P<kind>[\w|-]+); rows: (?P<rows>.*); columns: (?P<cols>.*) -->$")
DATED = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"


def newest(kept, kind):
    """The newest kept output of a kind; of kinds "a|b", the newest of either (a on the same day)."""
    kinds = kind.split("|")
    files = sorted((f.parent.name, -kinds.index(k), f) for k in kinds for f in kept.glob(f"{DATED}/{k}.txt"))
    if not files:
        raise SystemExit(f"no kept output {kept}/<date>/{kinds[0]}.txt: run bench/run.py with --keep first")
    return files[-1][2]


def last_table(path, cols):
    """(head, rows) of the table of ranges of a kept output (else of its last
    tables) that has every column in `cols`, the last such one."""
    text = path.read_text()
    if "\nranges over " in text:
        text = text[text.rindex("\nranges over "):]
    tables = [t for t in tables_in(text)[0] if set(cols) <= set(t[0])]
    if not tables:
        raise SystemExit(f"{path}: no table with the columns {', '.join(cols)}")
    return tables[-1]


def pick(head, rows, rows_re, cols):
    """The chosen columns of the rows that match."""
    index, used = [], set()
    for c in cols:
        i = next((i for i, h in enumerate(head) if h == c and i not in used), None)
        if i is None:
            raise SystemExit(f"no column {c!r} in {', '.join(head)}")
        used.add(i)
        index.append(i)
    chosen = [r for r in rows if re.search(rows_re, " | ".join(r[:4]))]
    if not chosen:
        raise SystemExit(f"no row matches {rows_re!r}")
    return tuple(head[i] for i in index), [tuple(r[i] if i < len(r) else "-" for i in index) for r in chosen]


def rewrite(page, kept):
    """The page's text with every marked table made again."""
    out, lines, k = [], page.read_text().split("\n"), 0
    while k < len(lines):
        out.append(lines[k])
        m = MARK.match(lines[k])
        k += 1
        if not m:
            continue
        while k < len(lines) and lines[k].strip():  # the old table and its source line
            k += 1
        path = newest(kept, m["kind"])
        cols = [c.strip() for c in m["cols"].split(",")]
        head, rows = pick(*last_table(path, cols), m["rows"], cols)
        rel = path.relative_to(page.parent) if path.is_relative_to(page.parent) else path
        out += [render(head, rows), f"<sub>From [{rel}]({rel}).</sub>"]
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/page.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--page", type=pathlib.Path, default=ROOT / "docs" / "performance.md")
    parser.add_argument("--kept", type=pathlib.Path, default=KEEP_DIR, help="the folder of kept outputs")
    args = parser.parse_args(argv)
    text = rewrite(args.page, args.kept)
    args.page.write_text(text)
    print(f"{args.page}: tables made again from {args.kept}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
