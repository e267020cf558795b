"""The command line: python -m zipstub make|scripts|inspect|retarget ..."""

from __future__ import annotations

import argparse
import json
import sys
from typing import List, NoReturn, Optional

from . import (ARCH_TAGS, ARCHES, ZipstubError, __version__, inspect_launcher,
               make_entry_point_launcher, make_launcher, make_scripts)
from .errors import shown
from .launchers import retarget


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, status 2."""

    def error(self, message: str) -> NoReturn:
        """Reports a usage error in one line."""
        self.exit(2, f"{self.prog}: error: {message}\n")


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
    inspect = commands.add_parser("inspect", help="what a launcher holds")
    inspect.add_argument("launcher", metavar="LAUNCHER")
    inspect.add_argument("--json", action="store_true", help="one JSON object")
    again = commands.add_parser("retarget", help="a new shebang line for existing launchers")
    again.add_argument("paths", nargs="+", metavar="PATH",
                       help="launchers, or folders whose launchers are retargeted")
    _add_line_options(again)
    again.add_argument("--dry-run", action="store_true", help="only say what would change")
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
    """Retargets and prints one line per launcher changed."""
    changes, left_alone = retarget(options.paths, interpreter=options.interpreter,
                                   arguments=options.arguments, dry_run=options.dry_run)
    for path in left_alone:
        print(f"zipstub: not a launcher, left alone: {shown(path)}", file=sys.stderr)
    verb = "would retarget" if options.dry_run else "retargeted"
    for change in changes:
        print(f"{verb} {change.path}: {change.old} -> {change.new}")


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; 0 on success, 2 on any error."""
    options = _parser().parse_args(argv)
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
            make_scripts(options.entry_points, options.into,
                         gui_interpreter=options.gui_interpreter, **common)
        elif options.entry_point is not None:
            make_entry_point_launcher(options.dest, options.entry_point,
                                      windowed=options.windowed, **common)
        else:
            make_launcher(options.dest, options.source, windowed=options.windowed, **common)
    except (ZipstubError, OSError) as error:
        print(f"zipstub: error: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
