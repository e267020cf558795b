#!/usr/bin/env python3
"""Merges the coverage of instrumented stub builds and reports it for one source folder.

coverage_report.py SOURCE-DIR REASONS GCOV:BUILD-DIR...

A line or branch counts as covered when any build and any stub variant in it took it. Every
line and branch that none took is listed with its reason from REASONS (lines of the form
"file | text on the line | reason"); the last line of output is the summary.
"""
import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
from typing import Dict, List, Tuple

LineKey = Tuple[str, int]
BranchKey = Tuple[str, int, int]


def gcov_records(gcov: str, build_dir: str) -> List[dict]:
    """The gcov JSON records of every data file under build_dir."""
    records = []
    for root, _dirs, files in os.walk(build_dir):
        for name in files:
            if not name.endswith(".gcda"):
                continue
            with tempfile.TemporaryDirectory() as out:
                subprocess.run([gcov, "-j", "-b", os.path.abspath(os.path.join(root, name))], cwd=out,
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for result in os.listdir(out):
                    if result.endswith(".gcov.json.gz"):
                        with gzip.open(os.path.join(out, result), "rt") as data:
                            records.append(json.load(data))
    return records


def merge(records: List[dict], source_dir: str, lines: Dict[LineKey, bool],
          branches: Dict[BranchKey, bool]) -> None:
    """Adds the counts of records for files of source_dir to lines and branches."""
    for record in records:
        for entry in record.get("files", []):
            path = entry["file"].replace("\\", "/")
            parts = path.split("/")
            if len(parts) < 2 or parts[-2] != os.path.basename(source_dir.rstrip("/")):
                continue
            name = parts[-1]
            for line in entry.get("lines", []):
                key = (name, line["line_number"])
                lines[key] = lines.get(key, False) or line["count"] > 0
                for index, branch in enumerate(line.get("branches", [])):
                    bkey = (name, line["line_number"], index)
                    branches[bkey] = branches.get(bkey, False) or branch["count"] > 0


def read_reasons(path: str) -> List[Tuple[str, str, str]]:
    """The (file, text, reason) entries of the reasons file."""
    reasons = []
    with open(path, encoding="utf-8") as data:
        for raw in data:
            if not raw.strip() or raw.startswith("#"):
                continue
            parts = [part.strip() for part in raw.rstrip("\n").split(" | ", 2)]
            if len(parts) == 3:
                reasons.append((parts[0], parts[1], parts[2]))
    return reasons


def reason_for(name: str, text: str, reasons: List[Tuple[str, str, str]]) -> str:
    """The recorded reason for an uncovered line of name reading text."""
    for file, fragment, reason in reasons:
        if file == name and fragment in text:
            return reason
    return "NO REASON RECORDED"


def percent(covered: int, total: int) -> int:
    """covered of total in whole percent, rounded down."""
    return 100 * covered // total if total else 100


def main() -> int:
    """Prints the uncovered lines and branches and the summary line."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source_dir")
    parser.add_argument("reasons")
    parser.add_argument("builds", nargs="+", help="GCOV:BUILD-DIR")
    args = parser.parse_args()
    lines: Dict[LineKey, bool] = {}
    branches: Dict[BranchKey, bool] = {}
    try:
        for build in args.builds:
            gcov, build_dir = build.split(":", 1)
            merge(gcov_records(gcov, build_dir), args.source_dir, lines, branches)
    except (OSError, subprocess.CalledProcessError, ValueError) as error:
        print(f"coverage_report: {error}", file=sys.stderr)
        return 1
    if not lines:
        print("coverage_report: no coverage data found", file=sys.stderr)
        return 1
    reasons = read_reasons(args.reasons)
    sources: Dict[str, List[str]] = {}
    for name in sorted({key[0] for key in lines}):
        with open(os.path.join(args.source_dir, name), encoding="utf-8") as data:
            sources[name] = data.read().splitlines()
    for (name, number), covered in sorted(lines.items()):
        if not covered:
            text = sources[name][number - 1].strip()
            print(f"line   {name}:{number}: {text}\n       {reason_for(name, text, reasons)}")
    for (name, number, index), covered in sorted(branches.items()):
        if not covered:
            text = sources[name][number - 1].strip()
            print(f"branch {name}:{number} #{index}: {text}\n"
                  f"       {reason_for(name, text, reasons)}")
    covered_lines = sum(lines.values())
    covered_branches = sum(branches.values())
    print(f"covered: {covered_lines} of {len(lines)} lines, "
          f"{covered_branches} of {len(branches)} branches")
    print(f"launcher: lines {percent(covered_lines, len(lines))}%, "
          f"branches {percent(covered_branches, len(branches))}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
