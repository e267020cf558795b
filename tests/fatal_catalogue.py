"""Writes the stub's fatal message formats, as the launcher's sources spell them, as C literals.

Every message is the literal format of a fatal check (fail_unless or fail_unless_wide) in a
file of launcher/; the tests that must see one message of the catalogue include the output
rather than a copy of the texts, so that a message added or reworded is known to them at once.
"""

import argparse
import re
import sys
from pathlib import Path
from typing import List

# A check's call up to its format: the condition (which holds no string, but may hold character
# literals such as L'"') and a comma, then the format, which may be written as adjacent literals.
LITERAL = r'L?"(?:[^"\\\n]|\\.)*"'
CONDITION = r"(?:[^;\"'{}]|'(?:[^'\\\n]|\\.)*')*?"
CALL = re.compile(r"\bfail_unless(?:_wide)?\s*\(")
CHECK = re.compile(CALL.pattern + CONDITION + r",\s*(" + LITERAL + r"(?:\s*" + LITERAL + r")*)")
# Where adjacent literals meet.
JOINT = re.compile(r'"\s*L?"')


def formats(path: Path) -> List[str]:
    """The format literals of the fatal checks in one source file, in order.

    Every call of a check must yield its format: one this cannot read stops the build rather
    than leave a message out of the catalogue.
    """
    source = path.read_text(encoding="utf-8")
    found: List[str] = []
    for call in CALL.finditer(source):
        line_start = source.rfind("\n", 0, call.start()) + 1
        if source[line_start:call.start()].lstrip().startswith("void "):
            continue  # the checks' own definitions
        check = CHECK.match(source, call.start())
        if not check:
            line = source.count("\n", 0, call.start()) + 1
            print(f"fatal_catalogue: {path}:{line}: no literal format in this check",
                  file=sys.stderr)
            sys.exit(2)
        found.append(JOINT.sub("", check.group(1)).lstrip("L"))
    return found


def main() -> None:
    """Reads the sources named and writes one literal a line, each once, to the output."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("sources", type=Path, nargs="+")
    options = parser.parse_args()
    seen: List[str] = []
    for path in options.sources:
        for literal in formats(path):
            if literal not in seen:
                seen.append(literal)
    if not seen:
        print("fatal_catalogue: no fatal check found in the sources", file=sys.stderr)
        sys.exit(2)
    text = "".join(f"{literal},\n" for literal in seen)
    if not options.output.is_file() or options.output.read_text(encoding="utf-8") != text:
        options.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
