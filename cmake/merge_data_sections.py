#!/usr/bin/env python3
"""Writes the linker's default PE script with the stubs' small sections folded together.

Each section of a PE file takes whole 512-byte blocks on disk. The run-time library's start-up
tables (.CRT) and its thread-local template (.tls) go into .data; the unwind tables (.eh_frame
on x86, .xdata on x86-64) into .rdata; .data behind the import tables, in one writable section.
Each keeps its order and its boundary symbols. The script is derived from the installed
linker's own (`ld --verbose`), so that it follows the linker's version; when its layout is not
the one expected, nothing is written and the build keeps the default script. The script also
refuses a link that needs run-time pseudo-relocations, which the stubs do without.
"""
import argparse
import re
import subprocess
import sys
from typing import Sequence

# Read-only sections folded into .rdata, in their own order. .eh_frame (x86: the run-time
# library's unwind tables, between the compiler's begin and end markers) and .xdata (x86-64:
# unwind data, found through .pdata's addresses) are looked up by no name. Not .pdata: the
# linker fills in the exception directory, and sorts its entries, by that section's name;
# not .idata: the import directory would be left empty.
READ_ONLY_FOLDED = [".eh_frame", ".xdata"]
BLOCK = r"\n  {name} BLOCK\(__section_alignment__\) :\n  \{{\n(.*?)\n  \}}\n"


def default_script(linker: str) -> str:
    """The linker's built-in script, from its verbose output."""
    output = subprocess.run([linker, "--verbose"], check=True, capture_output=True,
                            text=True).stdout
    parts = output.split("=" * 50 + "\n")
    if len(parts) < 3:
        raise ValueError("no default script in the linker's verbose output")
    return parts[1]


def take_block(script: str, name: str):
    """The script without the output section name, and that section's body."""
    match = re.search(BLOCK.format(name=re.escape(name)), script, re.S)
    if not match:
        raise ValueError(f"no section {name} in the default script")
    return script[:match.start()] + "\n" + script[match.end():], match.group(1)


def folded(script: str) -> str:
    """The script with the bodies of .CRT and .tls moved to the end of .data's own data."""
    script, crt = take_block(script, ".CRT")
    script, tls = take_block(script, ".tls")
    match = re.search(r"\n  \.data BLOCK\(__section_alignment__\) :\n  \{\n.*?(?=\n    "
                      r"__data_end__ = \. ;)", script, re.S)
    if not match:
        raise ValueError("no end of .data in the default script")
    # The thread-local initialisers (.CRT$XD*) have no line of their own in the default script.
    extra = "\n" + crt + "\n    KEEP (*(SORT(.CRT$XD*)))\n" + tls
    return script[:match.end()] + extra + script[match.end():]


def read_only_folded(script: str, names: Sequence[str]) -> str:
    """The script with the bodies of the named sections moved to the end of .rdata's own data.

    A section the script lacks is skipped; the pseudo-relocation list stays last, as its
    boundary symbols count back from the end of .rdata.
    """
    end = "\n    . = ALIGN(4);\n    __rt_psrelocs_start = .;"
    if end not in script:
        raise ValueError("no end of .rdata in the default script")
    bodies = []
    for name in names:
        if re.search(BLOCK.format(name=re.escape(name)), script, re.S):
            script, body = take_block(script, name)
            bodies.append("\n    . = ALIGN(8);\n" + body)
    return script.replace(end, "".join(bodies) + end, 1)


def writable_joined(script: str) -> str:
    """The script with .data's body behind the import tables, in one section named .idata.

    Both are writable data. The linker fills in the import directory by the name .idata, from
    its start: the import descriptors stay first.
    """
    script, idata = take_block(script, ".idata")
    script, data = take_block(script, ".data")
    start = "  .rdata BLOCK(__section_alignment__) :\n"
    if start not in script:
        raise ValueError("no section .rdata in the default script")
    joined = (".idata BLOCK(__section_alignment__) :\n  {\n" + idata + "\n    . = ALIGN(16);\n"
              + data + "\n  }\n  ")
    return script.replace(start, "  " + joined + start.lstrip(" "), 1)


def without_pseudo_relocs(script: str) -> str:
    """The script with a link that needs run-time pseudo-relocations refused.

    The stubs replace the run-time library's pseudo-relocation pass by an empty one.
    """
    line = "__rt_psrelocs_size = __rt_psrelocs_end - __rt_psrelocs_start;"
    if line not in script:
        raise ValueError("no pseudo-relocation list in the default script")
    check = '\n  ASSERT(__rt_psrelocs_size == 0, "the stub needs run-time pseudo-relocations")'
    return script.replace(line, line + check, 1)


def main() -> int:
    """Writes the folded script, or reports why it cannot."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("linker", help="the cross linker, e.g. x86_64-w64-mingw32-ld")
    parser.add_argument("output", help="the script to write")
    args = parser.parse_args()
    try:
        script = folded(default_script(args.linker))
        script = writable_joined(read_only_folded(script, READ_ONLY_FOLDED))
        script = without_pseudo_relocs(script)
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"merge_data_sections: {error}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
