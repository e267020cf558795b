"""Launchers retargeted: a new shebang line, all or none, the rest kept byte for byte."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import BinaryIO, Iterable, List, NamedTuple, Optional, Tuple

from . import archive
from .archive import Plan, Segment
from .errors import ZipstubError, shown, shown_all
from .inspection import NotALauncher, pe_signature_at, read_launcher
from .names import PathLike, check_path
from .shebang import check_not_itself, shebang_line
from .staging import Staged, discard, install, is_own, remove_stale, stage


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


# The PE optional header: where its data directories begin (PE32, PE32+), and the index of the
# security directory, whose entry holds the file position and size of the certificate table.
_DIRECTORIES = {0x10B: 96, 0x20B: 112}
_SECURITY = 4


def _certificate_table(file: BinaryIO) -> Optional[Tuple[int, int, int]]:
    """(position of the security directory entry, table position, table size) of a signed
    program, else None; the table's position is moved back over the zeros that the signing
    added to align it behind the archive's end record."""
    file.seek(0)
    head = file.read(4096)
    pe = pe_signature_at(head)
    if pe is None or len(head) < pe + 24 + 2:
        return None
    optional = pe + 24
    directories = _DIRECTORIES.get(struct.unpack_from("<H", head, optional)[0])
    if directories is None or len(head) < optional + directories + 8 * (_SECURITY + 1):
        return None
    count = struct.unpack_from("<I", head, optional + directories - 4)[0]
    entry = optional + directories + 8 * _SECURITY
    position, size = struct.unpack_from("<II", head, entry)
    if count <= _SECURITY or size == 0:
        return None
    # The end record (22 bytes and its comment) and at most 7 zeros of alignment.
    window = min(position, 22 + 0xFFFF + 7)
    file.seek(position - window)
    before = file.read(window)
    record = before.rfind(archive.EOCD)
    if record >= 0 and record + 22 <= len(before):
        end = record + 22 + struct.unpack_from("<H", before, record + 20)[0]
        padding = len(before) - end
        if 0 <= padding < 8 and not before[end:].strip(b"\0"):
            return entry, position - padding, size + padding
    return entry, position, size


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
    if read.line_start == read.archive_start:
        raise ZipstubError(f"{shown(path)} cannot be retargeted: its archive's offsets "
                           f"count from the shebang line, which would move them")
    windowed = read.info.kind == "windowed"
    target = gui_interpreter if windowed and gui_interpreter is not None else interpreter
    check_not_itself(target, path)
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
    table = _certificate_table(file)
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
    reader, size = archive.segments_reader(_segments(file, plan, line))
    if archive.find_line(reader, size)[0] != read.line_start:
        raise ZipstubError(f"{shown(path)} cannot be retargeted: the stub would not find "
                           f"the new line")
    if size > archive.MAX_BYTES:
        raise archive.too_large(shown(path), "the launcher would be 2 GiB or more")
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
        return stage(path, lambda out: archive.write_archive(
            out, Plan([], segments), "the launcher", out.tell()), made=made)


class RetargetResult(NamedTuple):
    """What retarget_launchers did: the launchers changed, and the files in named folders left
    alone as no launchers."""
    changes: List[Retarget]
    left_alone: List[Path]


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
    paths = [check_path(path, "launcher") for path in paths]
    options = (interpreter, gui_interpreter, given, strip_signature)
    left_alone: List[Path] = []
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
        return RetargetResult([plan.change for plan in plans], left_alone)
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
                           for plan, item in zip(plans, staged)], left_alone)


def retarget_launcher(path: PathLike, *, interpreter: str, arguments: str = "",
                      gui_interpreter: Optional[str] = None, keep_arguments: bool = False,
                      strip_signature: bool = False) -> bool:
    """Rewrites a launcher's shebang line only, atomically and keeping its mode (a windowed
    one gets gui_interpreter where given); whether it changed."""
    return bool(retarget_launchers([path], interpreter=interpreter, arguments=arguments,
                                   gui_interpreter=gui_interpreter,
                                   keep_arguments=keep_arguments,
                                   strip_signature=strip_signature).changes)
