"""Reads the table of shebang cases (tests/cases/shebang.txt) and writes it as C++ initialisers.

The Python tests import read(); the build runs this file to write the rows that the C++ tests
compile in. A row that this cannot read stops both with its file and line number.
"""

import argparse
import re
import sys
from pathlib import Path
from typing import List, NamedTuple, Optional, Tuple

TABLE = Path(__file__).resolve().parent / "cases" / "shebang.txt"
PARSERS = "slmzi"
# The parsers that read a launcher made of the row, and so need a line that the locator finds.
LAUNCHER_PARSERS = "smi"
NAMED = {"CR": "\r", "LF": "\n", "TAB": "\t", "SP": " ", "NBSP": "\u00a0"}
ESCAPE = re.compile(r"\{([^{}]*)\}")
_C_ESCAPES = {'"': '\\"', "\\": "\\\\", "?": "\\?"}


class Case(NamedTuple):
    """One row: the parsers that read it, the line's bytes and what they derive from it."""
    row: int
    parsers: str
    line: bytes
    executable: Optional[str]
    arguments: Optional[str]
    launcher: Optional[str]
    runs: Optional[str]
    message: Optional[str]
    # The writer column: None, "=" (make writes LINE exactly) or "!" and the text that make's
    # refusal holds.
    writer: Optional[str] = None


class TableError(Exception):
    """A row that breaks the table's format."""


def _unescape(field: str, raw_bytes: bool) -> bytes:
    """The field's escapes resolved, as UTF-8 bytes ({xHH} only where raw_bytes is allowed)."""
    out = bytearray()
    at = 0
    for escape in ESCAPE.finditer(field):
        out += field[at:escape.start()].encode("utf-8")
        at = escape.end()
        token = escape.group(1)
        repeat = re.fullmatch(r"([1-9][0-9]*)\*(.+)", token)
        if token in NAMED:
            out += NAMED[token].encode("utf-8")
        elif re.fullmatch(r"U\+[0-9A-F]{4,6}", token) and int(token[2:], 16) <= 0x10FFFF:
            out += chr(int(token[2:], 16)).encode("utf-8", "surrogatepass")
        elif re.fullmatch(r"x[0-9A-F]{2}", token):
            if not raw_bytes:
                raise TableError(f"{{{token}}}: a raw byte stands only in a line")
            out.append(int(token[1:], 16))
        elif repeat:
            out += _unescape(repeat.group(2), raw_bytes) * int(repeat.group(1))
        else:
            raise TableError(f"unknown escape {{{token}}}")
    rest = field[at:]
    if "{" in rest or "}" in rest:
        raise TableError(f"a brace outside an escape in {field!r}: write {{U+007B}} or {{U+007D}}")
    out += rest.encode("utf-8")
    return bytes(out)


def _text(field: str) -> str:
    """A result field as text."""
    return _unescape(field, False).decode("utf-8", "surrogatepass")


def _writer(fields: List[str]) -> Optional[str]:
    """The writer column, taken off the row's fields where it ends them."""
    if len(fields) < 4 or not re.match(r"make\s+[=!]", fields[-1]):
        return None
    column = fields.pop()[len("make"):].strip()
    if column == "=":
        return column
    if column.startswith("!") and column[1:].strip():
        return "!" + _text(column[1:].strip())
    raise TableError("the writer column is 'make =' or 'make ! TEXT'")


def _case(row: int, fields: List[str]) -> Case:
    """One row's fields read and checked."""
    writer = _writer(fields)
    if len(fields) < 3:
        raise TableError("a row is PARSERS | LINE | EXECUTABLE | ARGUMENTS or PARSERS | LINE | "
                         "! MESSAGE")
    parsers, line = fields[0], _unescape(fields[1], True)
    if not parsers or set(parsers) - set(PARSERS) or len(set(parsers)) != len(parsers):
        raise TableError(f"parsers {parsers!r}: each of {PARSERS!r} at most once")
    if set(parsers) & set(LAUNCHER_PARSERS) and not line.startswith(b"#!"):
        raise TableError(f"parsers {set(parsers) & set(LAUNCHER_PARSERS)} read a launcher, "
                         f"whose line the locator finds by its '#!'")
    if "l" in parsers and "s" in parsers:
        raise TableError("'l' is for lines that no launcher holds; 's' reads a launcher")
    if "z" in parsers and (b"\r" in line or b"\n" in line):
        raise TableError("split_line reads a line without its CR or LF")
    if "z" in parsers:
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            raise TableError("split_line reads a decoded line: LINE must be UTF-8") from None
    if fields[2].startswith("!"):
        if len(fields) != 3:
            raise TableError("a message row has three fields")
        message = _text(fields[2][1:].lstrip())
        if not message.isascii():
            # The stub narrows its messages to the console's code page.
            raise TableError("a message is ASCII")
        return Case(row, parsers, line, None, None, None, None, message, writer)
    if len(fields) not in (4, 5):
        raise TableError("a row that derives an executable has four or five fields")
    launcher = runs = None
    if len(fields) == 5:
        if "=>" not in fields[4]:
            raise TableError("the fifth field is LAUNCHER => RUNS")
        launcher, runs = (_text(part.strip()) for part in fields[4].split("=>", 1))
    if writer == "=" and (b"\r" in line or b"\n" in line or not line.startswith(b"#!")):
        raise TableError("make writes a line that begins '#!' and holds no CR or LF")
    return Case(row, parsers, line, _text(fields[2]), _text(fields[3]), launcher, runs, None,
                writer)


def read(path: Path = TABLE) -> List[Case]:
    """Every row of the table; TableError names the first bad one."""
    cases = []
    for row, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not text.strip() or text.startswith("#"):
            continue
        try:
            cases.append(_case(row, [field.strip() for field in text.split("|")]))
        except (TableError, UnicodeDecodeError) as error:
            raise TableError(f"{path}:{row}: {error}") from None
    if not cases:
        raise TableError(f"{path}: no rows")
    return cases


def _narrow(data: bytes) -> str:
    """A C narrow literal of the bytes."""
    out = '"'
    for byte in data:
        if chr(byte) in _C_ESCAPES:
            out += _C_ESCAPES[chr(byte)]
        elif 0x20 <= byte < 0x7F:
            out += chr(byte)
        else:
            out += f'\\x{byte:02X}""'  # the literal ends: the next character is no hex digit
    return out + '"'


def _wide(text: Optional[str]) -> str:
    """A C wide literal of the text in UTF-16, or nullptr."""
    if text is None:
        return "nullptr"
    units = text.encode("utf-16-le", "surrogatepass")
    out = 'L"'
    for at in range(0, len(units), 2):
        unit = units[at] | units[at + 1] << 8
        if chr(unit) in _C_ESCAPES:
            out += _C_ESCAPES[chr(unit)]
        elif 0x20 <= unit < 0x7F:
            out += chr(unit)
        else:
            out += f'\\x{unit:04X}" L"'
    return out + '"'


def initialisers(cases: List[Case], source: str) -> str:
    """The rows as initialisers of the tests' shebang_case."""
    lines = [f"// Generated from {source} by tests/shebang_cases.py: edit the table, not this."]
    for case in cases:
        message = "nullptr" if case.message is None else _narrow(case.message.encode())
        fields: Tuple[str, ...] = (
            str(case.row), _narrow(case.parsers.encode()), _narrow(case.line),
            str(len(case.line)), _wide(case.executable), _wide(case.arguments),
            _wide(case.launcher), _wide(case.runs), message)
        lines.append("{" + ", ".join(fields) + "},")
    return "\n".join(lines) + "\n"


def main() -> None:
    """Writes the table's rows to the output, where they differ from what it holds."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("table", type=Path, nargs="?", default=TABLE)
    options = parser.parse_args()
    try:
        cases = read(options.table)
    except TableError as error:
        print(f"shebang_cases: {error}", file=sys.stderr)
        sys.exit(2)
    text = initialisers(cases, "tests/cases/shebang.txt")
    if not options.output.is_file() or options.output.read_text(encoding="utf-8") != text:
        options.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
