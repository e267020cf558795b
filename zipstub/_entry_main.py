"""The entry point's __main__.py: made for a launcher, and recognised in one read back."""

from __future__ import annotations

import io
import keyword
import re
from typing import BinaryIO, List, Optional

from ._errors import ZipstubError, shown
from ._zipformat import Plan
from ._zipread import read_member
from ._zipwrite import write_archive

# Extras at the end of an entry point, as importlib.metadata reads them.
_EXTRAS = re.compile(r"\s*\[[^\[\]]*\]\s*$")
_ENTRY_POINT_HEAD = re.compile(rb"# Calls (\S+) and exits with its result\.\n")


def entry_point_main(entry_point: str) -> bytes:
    """The __main__.py that calls module:attr and exits with its result; extras
    ("module:attr [extra]") change nothing about a launcher and are ignored."""
    if not isinstance(entry_point, str):
        raise ZipstubError("the entry point must be text")
    extras = _EXTRAS.search(entry_point)
    target = entry_point[:extras.start()] if extras else entry_point
    module, colon, attr = target.strip().partition(":")
    module, attr = module.strip(), attr.strip()
    parts = module.split(".") + attr.split(".")
    if not colon or not all(part.isidentifier() for part in parts):
        raise ZipstubError(f"entry point {shown(entry_point)} is not of the form module:attr")
    keywords = [part for part in parts if keyword.iskeyword(part)]
    if keywords:
        raise ZipstubError(f"entry point {shown(entry_point)} holds the keyword "
                           f"{shown(keywords[0])}, which Python cannot import or call")
    return _main_text(module, attr, True)


def _main_text(module: str, attr: str, program_name: bool) -> bytes:
    """The __main__.py of module:attr; with program_name, sys.argv[0] loses a trailing ".exe"
    (any case) first, so that the program calls itself by its command's name."""
    head, _, rest = attr.partition(".")
    call = "entry_point" + ("." + rest if rest else "")
    strip = ("if sys.argv[0][-4:].lower() == \".exe\":\n"
             "    sys.argv[0] = sys.argv[0][:-4]\n\n") if program_name else ""
    return (f"# Calls {module}:{attr} and exits with its result.\n"
            f"import sys\n\n"
            f"{strip}"
            f"from {module} import {head} as entry_point\n\n"
            f"if __name__ == \"__main__\":\n"
            f"    sys.exit({call}())\n").encode("utf-8")


def entry_point_archive(entry_point: str) -> bytes:
    """A zip archive whose __main__.py calls module:attr."""
    main = entry_point_main(entry_point)
    out = io.BytesIO()
    plan = Plan([("__main__.py", main)])
    write_archive(out, plan, "the launcher", 0)
    return out.getvalue()


def entry_point_of(file: BinaryIO, members: List[str]) -> Optional[str]:
    """The "module:attr" of a launcher that this package made from an entry point, else None."""
    if members != ["__main__.py"]:
        return None
    main = read_member(file, "__main__.py", 4096)
    found = _ENTRY_POINT_HEAD.match(main or b"")
    if not found:
        return None
    entry_point = found.group(1).decode("utf-8", "replace")
    try:
        entry_point_main(entry_point)
    except ZipstubError:
        return None
    module, _, attr = entry_point.partition(":")
    # This version's form, or the earlier one that left sys.argv[0] as it came.
    ours = (_main_text(module, attr, True), _main_text(module, attr, False))
    return entry_point if main in ours else None
