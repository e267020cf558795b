#!/usr/bin/env python3
"""Writes the linker's default PE script with the .CRT and .tls sections folded into .data.

Each section of a PE file takes at least one 512-byte block on disk; the run-time library's
start-up tables (.CRT) and its thread-local template (.tls) hold a few dozen bytes each. Folded
into .data, in the same order and with the same boundary symbols, they save two blocks. The
script is derived from the installed linker's own (`ld --verbose`), so that it follows the
linker's version; when its layout is not the one expected, nothing is written and the build
keeps the default script. The script also refuses a link that needs run-time
pseudo-relocations, which the stubs do without.
"""
import argparse
import re
import subprocess
import sys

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
        script = without_pseudo_relocs(folded(default_script(args.linker)))
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"merge_data_sections: {error}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
