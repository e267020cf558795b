"""The command line: python -m zipstub make|scripts ..."""

from __future__ import annotations

import argparse
import sys
from typing import List, NoReturn, Optional

from . import (ARCHES, ZipstubError, make_entry_point_launcher, make_launcher, make_scripts,
               __version__)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, status 2."""

    def error(self, message: str) -> NoReturn:
        """Reports a usage error in one line."""
        self.exit(2, f"{self.prog}: error: {message}\n")


def _add_launcher_options(parser: argparse.ArgumentParser) -> None:
    """The options every launcher takes."""
    parser.add_argument("--interpreter", required=True, metavar="TEXT",
                        help=r"C:\path\python.exe, <launcher_dir>\..., or '/usr/bin/env NAME'")
    parser.add_argument("--args", default="", metavar="TEXT", dest="arguments",
                        help="arguments for the interpreter, written as --args=TEXT")
    parser.add_argument("--arch", default="x64", choices=ARCHES)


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
    what.add_argument("--entry-point", metavar="MODULE:FUNCTION")
    make.add_argument("--windowed", action="store_true", help="the stub that opens no console")
    _add_launcher_options(make)
    scripts = commands.add_parser("scripts", help="one launcher per script of entry_points.txt")
    scripts.add_argument("entry_points", metavar="ENTRY_POINTS_TXT")
    scripts.add_argument("--into", required=True, metavar="DIR")
    scripts.add_argument("--gui-interpreter", default="", metavar="TEXT",
                         help="for gui_scripts (default: the --interpreter)")
    _add_launcher_options(scripts)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; 0 on success, 2 on any error."""
    options = _parser().parse_args(argv)
    common = dict(interpreter=options.interpreter, arguments=options.arguments,
                  arch=options.arch)
    try:
        if options.command == "scripts":
            make_scripts(options.entry_points, options.into,
                         gui_interpreter=options.gui_interpreter, **common)
        elif options.entry_point is not None:
            make_entry_point_launcher(options.dest, options.entry_point,
                                      windowed=options.windowed, **common)
        else:
            make_launcher(options.dest, options.source, windowed=options.windowed, **common)
    except ZipstubError as error:
        print(f"zipstub: error: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"zipstub: error: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
