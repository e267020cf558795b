#!/usr/bin/env python3
"""Holds every bare stub to the size budget of its architecture.

Prints each stub's size, its ratio to the empty program built the same way (for the
architecture of this build) and its budget; fails when a stub exceeds its budget, when a stub's
architecture has no budget, or when this build's architecture has no stub at all.
"""
import argparse
import os
import sys
from typing import Dict, List, Tuple


def read_budgets(path: str) -> Dict[str, Tuple[int, int]]:
    """The table: architecture to (budget, aim) in bytes."""
    budgets = {}
    with open(path, encoding="utf-8") as table:
        for line in table:
            fields = line.split("#", 1)[0].split()
            if fields:
                arch, budget, aim = fields
                budgets[arch] = (int(budget), int(aim))
    return budgets


def architecture(name: str) -> str:
    """The architecture in a stub's file name: what stands between the last '-' and '.exe'."""
    return name[:-len(".exe")].rsplit("-", 1)[-1]


def check(bare: str, budgets: Dict[str, Tuple[int, int]], arch: str, empty: int) -> List[str]:
    """Prints the table of the stubs in bare and returns the failures."""
    failures = []
    names = sorted(n for n in os.listdir(bare) if n.lower().endswith(".exe"))
    print(f"empty program ({arch}): {empty} bytes")
    print(f"{'stub':<24} {'bytes':>7} {'x empty':>8} {'budget':>7} {'aim':>7}")
    for name in names:
        size = os.path.getsize(os.path.join(bare, name))
        stub_arch = architecture(name)
        ratio = f"{size / empty:.2f}" if stub_arch == arch else "-"
        if stub_arch not in budgets:
            print(f"{name:<24} {size:>7} {ratio:>8} {'none':>7}")
            failures.append(f"{name}: no budget for architecture {stub_arch}")
            continue
        budget, aim = budgets[stub_arch]
        note = "" if size <= aim else "  (above the aim)"
        print(f"{name:<24} {size:>7} {ratio:>8} {budget:>7} {aim:>7}{note}")
        if size > budget:
            failures.append(f"{name}: {size} bytes, over its budget of {budget}")
    if not any(architecture(n) == arch for n in names):
        failures.append(f"no bare stub of architecture {arch} in {bare}")
    return failures


def main() -> int:
    """Runs the check from the command line."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True, help="the budget table")
    parser.add_argument("--bare", required=True, help="the folder of the bare stubs")
    parser.add_argument("--arch", required=True, help="the architecture of this build")
    parser.add_argument("--empty", required=True, help="the empty program of this build")
    args = parser.parse_args()
    try:
        failures = check(args.bare, read_budgets(args.table), args.arch,
                         os.path.getsize(args.empty))
    except (OSError, ValueError) as error:
        print(f"size_budget: {error}", file=sys.stderr)
        return 1
    for failure in failures:
        print(f"size_budget: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
