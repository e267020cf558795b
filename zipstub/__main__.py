"""The command line: python -m zipstub make|scripts|inspect|retarget ..."""

from __future__ import annotations

import argparse
import csv
import json
import sys
from typing import Any, Dict, List, NoReturn, Optional

from . import (ARCH_TAGS, ARCHES, ZipstubError, __version__, inspect_launcher,
               make_entry_point_launcher, make_launcher, make_scripts, retarget_launchers, shown)


class _UsageError(Exception):
    """A command line that the parser refused, with its one-line message."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, status 2."""

    def error(self, message: str) -> NoReturn:
        """Reports a usage error in one line."""
        raise _UsageError(f"{self.prog}: error: {message}")


def _add_line_options(parser: argparse.ArgumentParser) -> None:
    """The options of the shebang line."""
    parser.add_argument("--interpreter", required=True, metavar="TEXT",
                        help=r"C:\path\python.exe, <launcher_dir>\..., or '/usr/bin/env NAME'")
    parser.add_argument("--args", default="", metavar="TEXT", dest="arguments",
                        help="arguments for the interpreter, written as --args=TEXT")


def _add_launcher_options(parser: argparse.ArgumentParser) -> None:
    """The options every new launcher takes."""
    _add_line_options(parser)
    parser.add_argument("--arch", default="x64", choices=ARCHES + tuple(ARCH_TAGS))
    parser.add_argument("--trace", action="store_true",
                        help="the console stub that writes 'Started.' at every start")


def _parser() -> argparse.ArgumentParser:
    """The parser of the whole command line."""
    parser = _Parser(prog="zipstub", description="Makes Windows launchers from the bare stubs.")
    parser.add_argument("--version", action="version", version=f"zipstub {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_Parser)
    make = commands.add_parser("make", help="one launcher from a folder, a zip or an entry point")
    make.add_argument("dest", metavar="DEST")
    what = make.add_mutually_exclusive_group(required=True)
    what.add_argument("--from", dest="source", metavar="SOURCE",
                      help="a folder holding __main__.py, or a zip or .pyz file")
    what.add_argument("--entry-point", metavar="MODULE:ATTR")
    make.add_argument("--windowed", action="store_true", help="the stub that opens no console")
    _add_launcher_options(make)
    scripts = commands.add_parser("scripts", help="one launcher per script of a distribution")
    scripts.add_argument("entry_points", metavar="ENTRY_POINTS",
                         help="entry_points.txt, a .dist-info folder or a .whl file")
    scripts.add_argument("--into", required=True, metavar="DIR")
    scripts.add_argument("--gui-interpreter", metavar="TEXT",
                         help="for gui_scripts (required when there are any)")
    _add_launcher_options(scripts)
    output = scripts.add_mutually_exclusive_group()
    output.add_argument("--record", action="store_true",
                        help="print each launcher's RECORD row (path,sha256=...,size)")
    output.add_argument("--json", action="store_true", help="one JSON object")
    scripts.add_argument("--record-root", metavar="DIR",
                         help="the folder that the RECORD paths count from (site-packages)")
    inspect = commands.add_parser("inspect", help="what a launcher holds")
    inspect.add_argument("launcher", metavar="LAUNCHER")
    inspect.add_argument("--json", action="store_true", help="one JSON object")
    again = commands.add_parser("retarget", help="a new shebang line for existing launchers")
    again.add_argument("paths", nargs="+", metavar="PATH",
                       help="launchers, or folders whose launchers are retargeted")
    _add_line_options(again)
    again.add_argument("--gui-interpreter", metavar="TEXT",
                       help="for windowed launchers (required for a folder holding any)")
    again.add_argument("--keep-args", action="store_true",
                       help="keep each launcher's own arguments")
    again.add_argument("--strip-signature", action="store_true",
                       help="retarget signed launchers too, removing their signature")
    again.add_argument("--dry-run", action="store_true", help="only say what would change")
    again.add_argument("--json", action="store_true", help="one JSON object")
    return parser


def _inspect(path: str, as_json: bool) -> None:
    """Prints what a launcher holds."""
    info = inspect_launcher(path)
    if as_json:
        print(json.dumps(info._asdict()))
        return
    for field, value in info._asdict().items():
        if field == "members":
            value = ", ".join(value)
        print(f"{field}: {'' if value is None else value}")


def _retarget(options: argparse.Namespace) -> None:
    """Retargets and prints one line per launcher changed (or one JSON object)."""
    if options.keep_args and options.arguments:
        raise ZipstubError("--args and --keep-args exclude each other")
    changes, left_alone = retarget_launchers(
        options.paths, interpreter=options.interpreter, arguments=options.arguments,
        gui_interpreter=options.gui_interpreter, keep_arguments=options.keep_args,
        strip_signature=options.strip_signature, dry_run=options.dry_run)
    if options.json:
        print(json.dumps({"dry_run": options.dry_run, "retargeted": [
            {"path": str(change.path), "kind": change.kind, "old": change.old,
             "new": change.new, "signature_removed": change.unsigned, "hash": change.hash,
             "size": change.size} for change in changes],
            "left_alone": [str(path) for path in left_alone]}))
        return
    for path in left_alone:
        print(f"zipstub: not a launcher, left alone: {shown(path)}", file=sys.stderr)
    verb = "would retarget" if options.dry_run else "retargeted"
    for change in changes:
        unsigned = (" (its signature would be removed)" if options.dry_run else
                    " (its signature removed: sign it again)") if change.unsigned else ""
        print(f"{verb} {change.path}: {change.old} -> {change.new}{unsigned}")


def _scripts(options: argparse.Namespace, common: Dict[str, Any]) -> None:
    """Makes the scripts and prints their RECORD rows or one JSON object, if asked."""
    written = make_scripts(options.entry_points, options.into,
                           gui_interpreter=options.gui_interpreter, **common)
    root = options.record_root
    if options.json:
        print(json.dumps({"written": [dict(
            {"path": str(record.path), "kind": record.kind, "hash": record.hash,
             "size": record.size, "replaced": record.replaced},
            **({} if root is None else {"record_path": record.record_row(root)[0]}))
            for record in written.records]}))
    elif options.record:
        rows = csv.writer(sys.stdout, lineterminator="\n")
        for record in written.records:
            rows.writerow(record.record_row(root))


def _fail(message: str, as_json: bool) -> int:
    """Reports the one error: a line on standard error and, for --json, an object; status 2."""
    print(message, file=sys.stderr)
    if as_json:
        print(json.dumps({"error": message}))
    return 2


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; 0 on success, 2 on any error."""
    args = sys.argv[1:] if argv is None else argv
    try:
        options = _parser().parse_args(args)
    except _UsageError as error:
        return _fail(str(error), "--json" in args)
    as_json = getattr(options, "json", False)
    try:
        if options.command == "inspect":
            _inspect(options.launcher, options.json)
            return 0
        if options.command == "retarget":
            _retarget(options)
            return 0
        common = dict(interpreter=options.interpreter, arguments=options.arguments,
                      arch=options.arch, trace=options.trace)
        if options.command == "scripts":
            _scripts(options, common)
        elif options.entry_point is not None:
            make_entry_point_launcher(options.dest, options.entry_point,
                                      windowed=options.windowed, **common)
        else:
            make_launcher(options.dest, options.source, windowed=options.windowed, **common)
    except (ZipstubError, OSError) as error:
        return _fail(f"zipstub: error: {error}", as_json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
