"""Entry points: read from entry_points.txt, a .dist-info folder or a wheel, and made into one
launcher each, all or none."""

from __future__ import annotations

import os
import re
import zipfile
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Tuple, Union

from ._entry_main import entry_point_archive, entry_point_main
from ._errors import ZipstubError, shown
from ._launchers import prepare
from ._names import PathLike, check_file_name, check_path, fold, missing_or_not_a_folder
from ._shebang import check_destination, shebang_line
from ._staging import (Staged, StagedFiles, Written, discard, held_interrupts,
                       remove_stale, stage)
from ._stubs import check_arch, stub_bytes

Entry = Tuple[str, str, bool]
EntrySource = Union[PathLike, Iterable[Entry]]

GROUPS = {"console_scripts": False, "gui_scripts": True}
_WHEEL_DIST_INFO = re.compile(r"^([^/]+\.dist-info)/")
# Folders of an installed distribution's metadata, which need not declare entry points.
_METADATA_SUFFIXES = (".dist-info", ".egg-info")


def parse_entry_points(text: str, what: str) -> List[Entry]:
    """The (name, module:attr, windowed) entries of the two script groups, read line by line as
    importlib.metadata reads them: no defaults, no continuation lines."""
    entries: List[Entry] = []
    group = None
    # A byte order mark, as some editors write it; importlib.metadata reads past it too.
    if text.startswith("\ufeff"):
        text = text[1:]
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            group = line.strip("[]")
            continue
        name, equals, value = line.partition("=")
        if not equals:
            raise ZipstubError(f"cannot read {what}: line {number} is neither a [group] nor "
                               f"name = value")
        if group in GROUPS:
            entries.append((name.strip(), value.strip(), GROUPS[group]))
    return entries


def _read_wheel(path: Path) -> List[Entry]:
    """The script entries of a wheel's .dist-info folder; refuses a zip file that holds none."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
    folders = sorted({found.group(1) for found in map(_WHEEL_DIST_INFO.match, names) if found})
    if not folders:
        raise ZipstubError(f"cannot read {shown(path)}: it holds no .dist-info folder, so it is "
                           f"no wheel")
    wanted = [name for name in names if name.endswith(".dist-info/entry_points.txt")
              and name.count("/") == 1]
    if len(set(wanted)) > 1:
        raise ZipstubError(f"cannot read {shown(path)}: it holds more than one .dist-info folder "
                           f"with entry points")
    if len(wanted) > 1:
        raise ZipstubError(f"cannot read {shown(path)}: it holds {shown(wanted[0])} more than "
                           f"once, and readers differ on which one counts")
    if not wanted:
        return []
    with zipfile.ZipFile(path) as wheel:
        text = wheel.read(wanted[0]).decode("utf-8")
    return parse_entry_points(text, f"{shown(wanted[0])} in {shown(path)}")


def read_entry_points(source: PathLike) -> List[Entry]:
    """The script entries of entry_points.txt, a .dist-info folder or a .whl file."""
    path = check_path(source, "entry points")
    try:
        if path.is_dir():
            file = path / "entry_points.txt"
            if file.exists():
                return parse_entry_points(file.read_text(encoding="utf-8"), shown(file))
            if path.name.lower().endswith(_METADATA_SUFFIXES):
                return []
            raise ZipstubError(f"{shown(path)} is no .dist-info folder and holds no "
                               f"entry_points.txt")
        if path.suffix.lower() == ".whl":
            return _read_wheel(path)
        return parse_entry_points(path.read_text(encoding="utf-8"), shown(path))
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise ZipstubError(f"cannot read {shown(path)}: it is not UTF-8 text") from None
    except (zipfile.BadZipFile, zipfile.LargeZipFile, RuntimeError, NotImplementedError,
            EOFError) as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error}") from None


def _entries(source: EntrySource) -> List[Entry]:
    """The entries of a path, or of an iterable of (name, "module:attr", gui) checked."""
    if isinstance(source, (str, os.PathLike)):
        return read_entry_points(source)
    if isinstance(source, (bytes, bytearray)):
        raise ZipstubError("entry points must be a path or (name, module:attr, gui) tuples")
    entries: List[Entry] = []
    for entry in source:
        if not (isinstance(entry, tuple) and len(entry) == 3 and isinstance(entry[0], str)):
            raise ZipstubError(f"entry {entry!r} is not (name, module:attr, gui)")
        # bool("False") is True: a string or a number would choose the stub by accident.
        if not isinstance(entry[2], bool):
            raise ZipstubError(f"entry {entry!r}: gui must be True or False, not "
                               f"{type(entry[2]).__name__}")
        entries.append((entry[0], entry[1], entry[2]))
    return entries


class ScriptFiles(List[Path]):
    """The paths of the launchers make_scripts wrote, in order, and in records what each is: its
    kind, RECORD hash and size, and whether it replaced a file."""

    def __init__(self, records: Iterable[Written]) -> None:
        self.records = list(records)
        super().__init__(record.path for record in self.records)


def make_scripts(source: EntrySource, into: PathLike, *, interpreter: str,
                 gui_interpreter: Optional[str] = None, arguments: str = "",
                 arch: str = "x64", trace: bool = False) -> ScriptFiles:
    """Writes NAME.exe into the folder for each console and GUI script, all or none; returns the
    paths written, with their RECORD rows in records."""
    staged = stage_scripts(source, into, interpreter=interpreter,
                           gui_interpreter=gui_interpreter, arguments=arguments, arch=arch,
                           trace=trace)
    try:
        # An interrupt comes once the old files kept are gone, not between.
        with held_interrupts():
            staged.commit()
            staged.finish()
    except BaseException as error:
        staged.__exit__(type(error), error, error.__traceback__)
        raise
    return ScriptFiles(staged.records)


def stage_scripts(source: EntrySource, into: PathLike, *, interpreter: str,
                  gui_interpreter: Optional[str] = None, arguments: str = "",
                  arch: str = "x64", trace: bool = False) -> StagedFiles:
    """Writes NAME.exe beside its place in the folder for each console and GUI script, as
    make_scripts does, and renames none there yet: the result commits, aborts, and after a
    commit rolls back or finishes (see StagedFiles)."""
    arch = check_arch(arch)
    if isinstance(into, str) and not into:
        raise ZipstubError("the destination folder is empty text: name a folder ('.' for the "
                           "current one)")
    folder = check_path(into, "destination folder")
    if not folder.is_dir():
        raise ZipstubError(f"destination folder {shown(folder)} "
                           f"{missing_or_not_a_folder(folder)}")
    entries = _entries(source)
    seen: Dict[str, str] = {}
    for name, target, _ in entries:
        entry_point_main(target)
        key = fold(check_file_name(name, "script name"))
        if key in seen:
            first = seen[key]
            raise ZipstubError(f"script name {shown(name)} appears twice" if first == name else
                               f"script names {shown(first)} and {shown(name)} name one file on "
                               f"Windows, which ignores letter case")
        seen[key] = name
        dest = check_path(folder / f"{name}.exe", "destination")
        if dest.is_dir():
            raise ZipstubError(f"destination {shown(dest)} is a folder")
    windowed = [name for name, _, gui in entries if gui]
    if windowed and gui_interpreter is None:
        raise ZipstubError(f"gui_scripts {', '.join(windowed)} need a windowed interpreter "
                           f"(gui_interpreter, --gui-interpreter): the console one would open a "
                           f"console window")
    interpreters = {False: interpreter,
                    True: interpreter if gui_interpreter is None else gui_interpreter}
    for name, _, gui in entries:
        check_destination(interpreters[gui], (interpreter, gui_interpreter),
                          folder / f"{name}.exe")
    for gui in sorted({gui for _, _, gui in entries}):
        shebang_line(interpreters[gui], arguments)
        stub_bytes(windowed=gui, arch=arch, trace=trace)
    remove_stale(folder)
    # Every launcher is written beside its place before the first is renamed there; only its
    # name, hash and size are kept meanwhile.
    staged: List[Staged] = []
    made: List[Path] = []
    try:
        for name, target, gui in entries:
            dest = folder / f"{name}.exe"
            launcher = prepare(entry_point_archive(target), None, interpreters[gui], arguments,
                                gui, arch, trace)
            try:
                staged.append(stage(dest, launcher.write, made=made))
            finally:
                launcher.plan.close()
        kinds = {True: "windowed", False: "console" if trace else "console-quiet"}
        return StagedFiles([(item.temporary, item.dest) for item in staged],
                           [Written(item.dest, kinds[gui], item.hash, item.size,
                                    os.path.lexists(item.dest))
                            for item, (_, _, gui) in zip(staged, entries)])
    except BaseException:
        discard((temporary, temporary) for temporary in made)
        raise
