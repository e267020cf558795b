"""Launchers retargeted: a new shebang line, all or none, the rest kept byte for byte."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import BinaryIO, Iterable, List, NamedTuple, Optional, Tuple

from ._errors import ZipstubError, shown, shown_all
from ._image import certificate_table
from ._inspection import NotALauncher, read_launcher
from ._locator import find_line, segments_reader
from ._names import PathLike, check_paths
from ._shebang import check_destination, shebang_line
from ._staging import Staged, discard, install, is_own, remove_stale, stage
from ._zipformat import MAX_BYTES, Plan, Segment, too_large
from ._zipwrite import write_archive


class Retarget(NamedTuple):
    """A launcher whose line changes: the file, its line before and after, its kind, whether its
    signature was removed, and the new file's RECORD hash (None before it is written) and size."""
    path: Path
    old: str
    new: str
    kind: str = "console-quiet"
    unsigned: bool = False
    hash: Optional[str] = None
    size: int = 0


class OtherLayout(ZipstubError):
    """A launcher whose archive offsets count from its shebang line: a new line would move
    them."""


class _Plan(NamedTuple):
    """What retargeting one launcher takes: the change, and where its pieces lie."""
    change: Retarget
    line_start: int
    line_end: int
    size: int
    table: Optional[Tuple[int, int, int]]


def _open_launcher(path: Path) -> BinaryIO:
    """A named launcher opened for reading; refused when it is no file."""
    if not path.is_file():
        raise NotALauncher(f"{shown(path)} is not a launcher: it is not a file")
    try:
        return open(path, "rb")
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None


def is_link(path: Path) -> bool:
    """Whether path is a symbolic link or, on Windows, another reparse point: a name that stands
    for a file elsewhere."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    reparse = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0)
    return stat.S_ISLNK(info.st_mode) or bool(getattr(info, "st_file_attributes", 0) & reparse)


def _segments(file: BinaryIO, plan: _Plan, line: bytes) -> List[Segment]:
    """The new launcher's bytes: the old ones with the new line and, where the signature goes,
    without the certificate table and its directory entry."""
    if plan.table is None:
        return [(file, 0, plan.line_start), line,
                (file, plan.line_end, plan.size - plan.line_end)]
    entry, position, length = plan.table
    return [(file, 0, entry), bytes(8), (file, entry + 8, plan.line_start - entry - 8), line,
            (file, plan.line_end, position - plan.line_end),
            (file, position + length, plan.size - position - length)]


def _retarget_plan(file: BinaryIO, path: Path, interpreter: str, gui_interpreter: Optional[str],
                   arguments: Optional[str], strip_signature: bool) -> Tuple[str, Optional[_Plan]]:
    """The open launcher's kind, and what retargeting it changes (None when its line stays the
    same)."""
    read = read_launcher(file, shown(path))
    windowed = read.info.kind == "windowed"
    target = gui_interpreter if windowed and gui_interpreter is not None else interpreter
    check_destination(target, (interpreter, gui_interpreter), path)
    try:
        line = shebang_line(target, read.info.arguments if arguments is None else arguments)
    except ZipstubError as error:
        if arguments is not None:
            raise
        raise ZipstubError(f"{shown(path)} cannot keep its arguments: {error}") from None
    file.seek(read.line_start)
    old = file.read(read.line_end - read.line_start)
    if old.rstrip(b"\r\n") == line[:-2]:
        return read.info.kind, None
    if read.line_start == read.archive_start:
        raise OtherLayout(f"{shown(path)} cannot be retargeted: its archive's offsets count "
                          f"from the shebang line, which would move them")
    table = certificate_table(file)
    if table is not None:
        if not strip_signature:
            raise ZipstubError(f"{shown(path)} is signed: a new line would void its signature "
                               f"(--strip-signature, strip_signature=True, removes it; sign "
                               f"the launcher again afterwards)")
        entry, position, length = table
        if entry + 8 > read.line_start or position < read.line_end or \
                position + length > read.size:
            raise ZipstubError(f"{shown(path)} cannot be retargeted: its certificate table "
                               f"does not lie behind its archive")
    change = Retarget(path, old.rstrip(b"\r\n").decode("utf-8"), line[:-2].decode("utf-8"),
                      read.info.kind, table is not None)
    plan = _Plan(change, read.line_start, read.line_end, read.size, table)
    reader, size = segments_reader(_segments(file, plan, line))
    if find_line(reader, size)[0] != read.line_start:
        raise ZipstubError(f"{shown(path)} cannot be retargeted: the stub would not find "
                           f"the new line")
    if size > MAX_BYTES:
        raise too_large(shown(path), "the launcher would be 2 GiB or more")
    return read.info.kind, plan._replace(change=change._replace(size=size))


def _stage_retarget(plan: _Plan, interpreter: str, gui_interpreter: Optional[str],
                    arguments: Optional[str], strip_signature: bool,
                    made: List[Path]) -> Staged:
    """The retargeted launcher written beside the old one, from the file read afresh."""
    path = plan.change.path
    with _open_launcher(path) as file:
        again = _retarget_plan(file, path, interpreter, gui_interpreter, arguments,
                               strip_signature)[1]
        if again != plan:
            raise ZipstubError(f"{shown(path)} changed while it was retargeted")
        segments = _segments(file, plan, plan.change.new.encode("utf-8") + b"\r\n")
        return stage(path, lambda out: write_archive(
            out, Plan([], segments), "the launcher", out.tell()), made=made)


class _Changes(NamedTuple):
    """The launchers changed, and the files in named folders left alone as no launchers (links
    among them)."""
    changes: List[Retarget]
    left_alone: List[Path]


class RetargetResult(_Changes):
    """What retarget_launchers did: the launchers changed, the files in named folders left
    alone as no launchers, and in not_retargeted the launchers in named folders that could not
    be retargeted and were left as they were, each with the reason. It unpacks as the pair
    (changes, left_alone) that it was before not_retargeted."""
    not_retargeted: List[Tuple[Path, str]]

    def __new__(cls, changes: List[Retarget], left_alone: List[Path],
                not_retargeted: Iterable[Tuple[Path, str]] = ()) -> "RetargetResult":
        result = super().__new__(cls, changes, left_alone)
        result.not_retargeted = list(not_retargeted)
        return result


def retarget_launchers(paths: Iterable[PathLike], *, interpreter: str,
                       gui_interpreter: Optional[str] = None, arguments: str = "",
                       keep_arguments: bool = False, strip_signature: bool = False,
                       dry_run: bool = False) -> RetargetResult:
    """Gives every launcher named (a folder: every launcher directly in it) a new line, all or
    none: windowed ones gui_interpreter (which a folder holding any requires), each its own
    arguments with keep_arguments; a signed launcher only with strip_signature, which removes
    the signature. Reads and writes one file at a time."""
    if keep_arguments and arguments:
        raise ZipstubError("arguments and keep_arguments exclude each other")
    shebang_line(interpreter, "" if keep_arguments else arguments)
    if gui_interpreter is not None:
        shebang_line(gui_interpreter, "" if keep_arguments else arguments)
    given = None if keep_arguments else arguments
    paths = check_paths(paths, "launcher")
    options = (interpreter, gui_interpreter, given, strip_signature)
    left_alone: List[Path] = []
    not_retargeted: List[Tuple[Path, str]] = []
    plans: List[_Plan] = []
    windowed: List[Path] = []
    seen = set()
    for named in map(Path, paths):
        in_folder = named.is_dir()
        try:
            # The package's own temporaries and kept old files are no launchers to retarget.
            found = sorted(p for p in named.iterdir() if p.is_file() and not is_own(p.name)) \
                if in_folder else [named]
        except OSError as error:
            raise ZipstubError(f"cannot read {shown(named)}: {error.strerror}") from None
        for path in found:
            if in_folder and is_link(path):
                # No launcher of the folder: rewritten, the link would become a copy and the
                # file it names (perhaps in another folder, perhaps skipped here as seen) would
                # keep its line. The folder's own files are retargeted; a link is left alone.
                left_alone.append(path)
                continue
            if path.resolve() in seen:
                continue
            seen.add(path.resolve())
            try:
                with _open_launcher(path) as file:
                    kind, plan = _retarget_plan(file, path, *options)
            except NotALauncher:
                if not in_folder:
                    raise
                left_alone.append(path)
                continue
            except OtherLayout as error:
                # One launcher made by another tool does not hold back the folder's others.
                if not in_folder:
                    raise
                not_retargeted.append((path, str(error)))
                continue
            except OSError as error:
                raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
            if in_folder and kind == "windowed" and gui_interpreter is None:
                windowed.append(path)
            if plan:
                plans.append(plan)
    if windowed:
        raise ZipstubError(f"windowed launchers {shown_all(windowed)} need a windowed interpreter "
                           f"(gui_interpreter, --gui-interpreter): the console one would open "
                           f"a console window")
    if dry_run:
        return RetargetResult([plan.change for plan in plans], left_alone, not_retargeted)
    for folder in {plan.change.path.parent for plan in plans}:
        remove_stale(folder)
    staged: List[Staged] = []
    made: List[Path] = []
    try:
        for plan in plans:
            staged.append(_stage_retarget(plan, *options, made))
    except OSError as error:
        discard((temporary, temporary) for temporary in made)
        raise ZipstubError(f"cannot read {shown(plan.change.path)}: {error.strerror}") from None
    except BaseException:
        discard((temporary, temporary) for temporary in made)
        raise
    try:
        install([(item.temporary, item.dest) for item in staged])
    except BaseException:
        discard((temporary, temporary) for temporary in made)  # an interrupt before the commit
        raise
    return RetargetResult([plan.change._replace(hash=item.hash, size=item.size)
                           for plan, item in zip(plans, staged)], left_alone, not_retargeted)


def retarget_launcher(path: PathLike, *, interpreter: str, arguments: str = "",
                      gui_interpreter: Optional[str] = None, keep_arguments: bool = False,
                      strip_signature: bool = False) -> bool:
    """Rewrites a launcher's shebang line only, atomically and keeping its mode (a windowed
    one gets gui_interpreter where given); whether it changed."""
    return bool(retarget_launchers([path], interpreter=interpreter, arguments=arguments,
                                   gui_interpreter=gui_interpreter,
                                   keep_arguments=keep_arguments,
                                   strip_signature=strip_signature).changes)
