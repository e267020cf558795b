#!/usr/bin/env python3
"""Counts what a stub reads from its own file, from a trace of one run under Wine.

The trace is Wine's debug output with the pid, relay and file channels on
(WINEDEBUG=+pid,+relay,+file). Between the stub's opening of its own file and its closing, it
counts the C runtime's read calls (bytes asked and delivered) and the system reads beneath
them (bytes read from the file).
"""
import argparse
import re
import sys
from typing import Dict, Optional

CALL = re.compile(r"^([0-9a-f]+):[0-9a-f]+:Call msvcrt\.(\w+)\((.*)\) ret=")
RET_FREAD = re.compile(r"^([0-9a-f]+):[0-9a-f]+:Ret  msvcrt\.fread\(\) retval=([0-9a-f]+)")
SYSTEM_READ = re.compile(r"^([0-9a-f]+):[0-9a-f]+:trace:file:NtReadFile = SUCCESS \((\d+)\)")


def count(lines, name: str) -> Optional[Dict[str, int]]:
    """The read figures of the process that opened a file whose path ends in name."""
    pid = None
    figures = {"reads": 0, "asked": 0, "delivered": 0, "system_reads": 0, "system_bytes": 0}
    for line in lines:
        call = CALL.match(line)
        if pid is None:
            if call and call.group(2) == "_wfopen" and name.lower() in call.group(3).lower():
                pid = call.group(1)
            continue
        if call and call.group(1) == pid:
            if call.group(2) == "fread":
                size, number = (int(x, 16) for x in call.group(3).split(",")[1:3])
                figures["reads"] += 1
                figures["asked"] += size * number
            elif call.group(2) == "fclose":
                return figures
            continue
        ret = RET_FREAD.match(line)
        if ret and ret.group(1) == pid:
            figures["delivered"] += int(ret.group(2), 16)
            continue
        read = SYSTEM_READ.match(line)
        if read and read.group(1) == pid:
            figures["system_reads"] += 1
            figures["system_bytes"] += int(read.group(2))
    return None


def main() -> int:
    """Prints one table row: name, then the figures."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace", help="the file holding the trace")
    parser.add_argument("name", help="the end of the stub's file name, e.g. constub-noop.exe")
    args = parser.parse_args()
    try:
        with open(args.trace, encoding="utf-8", errors="replace") as trace:
            figures = count(trace, args.name)
    except OSError as error:
        print(f"read_count: {error}", file=sys.stderr)
        return 1
    if figures is None:
        print(f"read_count: no complete reading of {args.name} in {args.trace}", file=sys.stderr)
        return 1
    print(f"| {args.name} | {figures['reads']} | {figures['asked']} | {figures['delivered']} | "
          f"{figures['system_reads']} | {figures['system_bytes']} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
