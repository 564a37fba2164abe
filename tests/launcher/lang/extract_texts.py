#!/usr/bin/env python3
"""Writes texts.tsv, the expected interface texts, from the Markdown table of
texts under the heading "Interface languages and texts".

    extract_texts.py DOCUMENT.md [OUTPUT.tsv]

The table has the columns: #, variant, carries, English, Russian. A text is
written in double quotes, "\\n" inside it stands for a line break and "{name}"
for a carried value ("{0}" for the one unnamed value). Each carried value gets a
sample from SAMPLES below; the expected texts are the table's texts with the
samples put in their places.

Output: a comment line starting with "#", then one line per variant in table
order, cells separated by tabs:
    index  variant  english  russian  [field=value ...]
Inside a cell a backslash, tab and line break are written as \\\\, \\t and \\n.
"""

import re
import sys

# Sample values for the carried values, by variant and field ("0" = unnamed).
SAMPLES = {
    ("AuthMessage", "url"): "https://login.example/oauth2/authorize?client_id=brelvix&state=x",
    ("DeviceAuthMessage", "url"): "https://login.example/device",
    ("DeviceAuthMessage", "code"): "WDJB-MJHT",
    ("AuthorizeUsing", "0"): "Ely.by",
    ("JavaInstalled", "version"): "17",
    ("NeedJava", "version"): "21",
    ("ProcessErrorCode", "0"): "-1",
    ("LoaderBuildTooOld", "loader"): "Forge",
    ("LoaderBuildTooOld", "version"): "10.12.2.1161-mc172",
    ("LoaderBuildTooOld", "game"): "1.7.2",
    ("LoaderBuildNotFound", "loader"): "Forge",
    ("LoaderBuildNotFound", "version"): "12.18.0.1999-1.10.0",
    ("LoaderBuildNotFound", "game"): "1.10",
    ("CommandLineTooLong", "version"): "8",
}

SECTION_START = re.compile(r"^# .*Interface languages and texts\s*$")
ROW = re.compile(r"^\|\s*(\d+)\s*\|(.*)\|\s*$")


def table_rows(lines):
    in_section = False
    for line in lines:
        if SECTION_START.match(line):
            in_section = True
            continue
        if in_section and line.startswith("# "):
            break
        if in_section:
            match = ROW.match(line)
            if match:
                yield int(match.group(1)), [c.strip() for c in match.group(2).split("|")]


def quoted(cell):
    if len(cell) < 2 or cell[0] != '"' or cell[-1] != '"':
        raise ValueError(f"not a quoted text: {cell!r}")
    return cell[1:-1].replace("\\n", "\n")


def carried_fields(cell):
    """Field names from the carries column: `url`, `code` -> [url, code]."""
    if cell == "—":
        return []
    names = re.findall(r"`([a-z_]+)`", cell)
    if names:
        return names
    if cell.startswith("one text"):
        return ["0"]
    raise ValueError(f"unknown carries cell: {cell!r}")


def fill(text, values):
    # One pass, so a sample that itself contains braces is inserted unchanged.
    def value(match):
        name = match.group(1)
        if name not in values:
            raise ValueError(f"placeholder {{{name}}} has no value in {text!r}")
        return values[name]
    return re.sub(r"\{([A-Za-z0-9_]+)\}", value, text)


def escape(cell):
    return cell.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    for index, cells in table_rows(lines):
        if len(cells) != 4:
            raise ValueError(f"row {index}: expected 5 columns, got {len(cells) + 1}")
        variant = cells[0].strip("`")
        fields = carried_fields(cells[1])
        values = {name: SAMPLES[(variant, name)] for name in fields}
        english = fill(quoted(cells[2]), values)
        russian = fill(quoted(cells[3]), values)
        row = [str(index), variant, english, russian] + [f"{n}={values[n]}" for n in fields]
        out.append("\t".join(escape(c) for c in row))
    if [int(r.split("\t")[0]) for r in out] != list(range(len(out))) or not out:
        raise ValueError("rows are not numbered 0, 1, 2, ... in order")
    header = "# Written by extract_texts.py from the table of interface texts; do not edit.\n"
    text = header + "\n".join(out) + "\n"
    if len(sys.argv) == 3:
        with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
