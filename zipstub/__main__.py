"""The command line: python -m zipstub make|scripts|inspect|retarget ..."""

from __future__ import annotations

import argparse
import csv
import io
import json
import sys
from typing import Any, Dict, List, NoReturn, Optional, TextIO

from . import (ARCH_TAGS, ARCHES, ZipstubError, __version__, inspect_launcher,
               make_entry_point_launcher, make_launcher, make_scripts, retarget_launchers, shown)
from ._inspection import NotALauncher
from ._names import check_path
from ._retarget import is_link


class _UsageError(Exception):
    """A command line that the parser refused: the parser's name and the message."""

    def __init__(self, prog: str, message: str) -> None:
        super().__init__(message)
        self.prog = prog


class _OutputError(Exception):
    """What the command did was done, but printing its result failed."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, status 2."""

    def error(self, message: str) -> NoReturn:
        """Reports a usage error in one line."""
        raise _UsageError(self.prog, message)


def _safe(stream: TextIO, text: str) -> str:
    """text as the stream can write it: what its encoding cannot hold (a name on a console or a
    pipe in an ANSI code page) escaped as \\uXXXX."""
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        return text.encode(encoding, "backslashreplace").decode(encoding)
    except LookupError:
        return text.encode("ascii", "backslashreplace").decode("ascii")


def _say(text: str, stream: TextIO) -> None:
    """Writes one line so that no character can fail it."""
    stream.write(_safe(stream, text) + "\n")


def _warn(text: str) -> None:
    """Writes one line on standard error where there is one: never on standard output, which
    may hold the one JSON object, and never failing the command that says it."""
    stream = sys.stderr
    if stream is None:  # closed at the start, or a windowed interpreter's
        return
    try:
        _say(text, stream)
        stream.flush()
    except (OSError, ValueError):
        pass


def _print_all(lines: List[str], utf8: bool = False) -> None:
    """Prints the lines of a command's result, after its files are written; utf8 writes them
    as UTF-8 bytes whatever the stream's encoding (RECORD rows: a wheel's RECORD is UTF-8)."""
    try:
        if sys.stdout is None:  # closed at the start, or a windowed interpreter's
            raise ValueError("there is no standard output")
        buffer = getattr(sys.stdout, "buffer", None)
        if utf8 and buffer is not None:
            sys.stdout.flush()
            text = "".join(line + "\n" for line in lines)
            try:
                data = text.encode("utf-8", "surrogateescape")  # a POSIX name's own bytes
            except UnicodeEncodeError:
                data = text.encode("utf-8", "backslashreplace")
            buffer.write(data)
            buffer.flush()
            return
        for line in lines:
            _say(line, sys.stdout)
        sys.stdout.flush()
    except (OSError, ValueError) as error:
        raise _OutputError(f"printing the result failed ({error}) after the command had done "
                           f"its work") from None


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
    """Prints what a launcher holds, and what its certificate table holds unsigned."""
    info = inspect_launcher(path)
    if as_json:
        _print_all([json.dumps(info._asdict())])
        return
    lines = []
    for field, value in info._asdict().items():
        if field == "members":
            value = ", ".join(value)
        lines.append(f"{field}: {'' if value is None else value}")
    if info.signature_extra_bytes:
        lines.append(f"warning: its certificate table holds {info.signature_extra_bytes} bytes "
                     f"past its signature, which the signature does not cover")
    if info.signature_end_record:
        lines.append("warning: its certificate table holds an end record's signature "
                     "(PK\\x05\\x06), which the signature does not cover: an archive could be "
                     "found there")
    _print_all(lines)


def _retarget(options: argparse.Namespace) -> int:
    """Retargets and prints one line per launcher changed (or one JSON object); 1 where a
    launcher in a folder could not be retargeted, else 0."""
    if options.keep_args and options.arguments:
        raise ZipstubError("--args and --keep-args exclude each other")
    result = retarget_launchers(
        options.paths, interpreter=options.interpreter, arguments=options.arguments,
        gui_interpreter=options.gui_interpreter, keep_arguments=options.keep_args,
        strip_signature=options.strip_signature, dry_run=options.dry_run)
    changes, left_alone = result
    status = 1 if result.not_retargeted else 0
    if options.json:
        _print_all([json.dumps({"dry_run": options.dry_run, "retargeted": [
            {"path": str(change.path), "kind": change.kind, "old": change.old,
             "new": change.new, "signature_removed": change.unsigned, "hash": change.hash,
             "size": change.size} for change in changes],
            "left_alone": [str(path) for path in left_alone],
            "not_retargeted": [{"path": str(path), "reason": reason}
                               for path, reason in result.not_retargeted]})])
        return status
    for path in left_alone:
        what = "a link, not a launcher of the folder" if is_link(path) else "not a launcher"
        _warn(f"zipstub: {what}, left alone: {shown(path)}")
    for _, reason in result.not_retargeted:
        _warn(f"zipstub: left as it was: {reason}")
    verb = "would retarget" if options.dry_run else "retargeted"
    lines = []
    for change in changes:
        unsigned = (" (its signature would be removed)" if options.dry_run else
                    " (its signature removed: sign it again)") if change.unsigned else ""
        lines.append(f"{verb} {change.path}: {change.old} -> {change.new}{unsigned}")
    _print_all(lines)
    return status


def _record_line(row: List[str]) -> str:
    """A RECORD row as the csv module writes it, without its line end."""
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(row)
    return out.getvalue()[:-1]


def _scripts(options: argparse.Namespace, common: Dict[str, Any]) -> None:
    """Makes the scripts and prints their RECORD rows or one JSON object, if asked."""
    root = options.record_root
    if root is not None:
        check_path(root, "record root")
    written = make_scripts(options.entry_points, options.into,
                           gui_interpreter=options.gui_interpreter, **common)
    if options.json:
        _print_all([json.dumps({"written": [dict(
            {"path": str(record.path), "kind": record.kind, "hash": record.hash,
             "size": record.size, "replaced": record.replaced},
            **({} if root is None else {"record_path": record.record_row(root)[0]}))
            for record in written.records]})])
    elif options.record:
        _print_all([_record_line(record.record_row(root)) for record in written.records],
                   utf8=True)


def _fail(prefix: str, message: str, kind: str, as_json: bool, status: int = 2) -> int:
    """Reports the one error: a line on standard error and, for --json, an object with its
    message and kind on standard output; the status, even where an interrupt cuts the report
    short."""
    try:
        _warn(f"{prefix}: {message}")
        if as_json:
            _print_all([json.dumps({"error": message, "kind": kind})])
    except (_OutputError, KeyboardInterrupt):
        pass  # the status still says it
    return status


def _run(options: argparse.Namespace) -> int:
    """Runs the parsed command; its status."""
    if options.command == "inspect":
        _inspect(options.launcher, options.json)
        return 0
    if options.command == "retarget":
        return _retarget(options)
    if options.command == "scripts" and options.record_root is not None and \
            not (options.record or options.json):
        raise _UsageError("zipstub scripts", "--record-root needs --record or --json")
    common = dict(interpreter=options.interpreter, arguments=options.arguments,
                  arch=options.arch, trace=options.trace)
    if options.command == "scripts":
        _scripts(options, common)
    elif options.entry_point is not None:
        make_entry_point_launcher(options.dest, options.entry_point,
                                  windowed=options.windowed, **common)
    else:
        make_launcher(options.dest, options.source, windowed=options.windowed, **common)
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line: 0 on success, 1 where retarget left launchers of a folder as they
    were, 2 on any error, 130 when interrupted; never a traceback, and no exception leaves it."""
    try:
        return _main(argv)
    except KeyboardInterrupt:  # one that came while a failure was being handled
        return 130
    except BaseException:  # SystemExit included: the status is the one report
        return 2


def _main(argv: Optional[List[str]]) -> int:
    """The command line's run, each failure reported once with its status."""
    args = sys.argv[1:] if argv is None else argv
    as_json = "--json" in args
    try:
        try:
            options = _parser().parse_args(args)
        except SystemExit as done:  # --help, --version
            return done.code if isinstance(done.code, int) else 0
        as_json = bool(getattr(options, "json", False))
        return _run(options)
    except _UsageError as error:
        return _fail(f"{error.prog}: error", str(error), "usage", as_json)
    except NotALauncher as error:
        return _fail("zipstub: error", str(error), "not-a-launcher", as_json)
    except ZipstubError as error:
        return _fail("zipstub: error", str(error), "refused", as_json)
    except _OutputError as error:
        return _fail("zipstub: error", str(error), "output", False)
    except OSError as error:
        return _fail("zipstub: error", str(error), "os", as_json)
    except KeyboardInterrupt:
        return _fail("zipstub", "interrupted: the launchers of each folder are all as before "
                     "or all new", "interrupted", as_json, 130)
    except Exception as error:  # a fault of this package: one line, not a traceback
        return _fail("zipstub: error", f"internal error: {type(error).__name__}: {error}",
                     "internal", as_json)


if __name__ == "__main__":
    sys.exit(main())
