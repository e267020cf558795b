"""Entry points: read from entry_points.txt, a .dist-info folder or a wheel, and made into one
launcher each, all or none."""

from __future__ import annotations

import os
import re
import zipfile
from pathlib import Path
from typing import Iterable, List, Optional, Tuple, Union

from . import archive
from .errors import ZipstubError, shown
from .launchers import (PathLike, Staged, Written, _discard, _install, _prepare, _stage_recorded,
                        check_arch, entry_point_archive, remove_stale, stub_bytes)
from .shebang import BAD_PATH_CHARS, shebang_line

Entry = Tuple[str, str, bool]
EntrySource = Union[PathLike, Iterable[Entry]]

GROUPS = {"console_scripts": False, "gui_scripts": True}
_DEVICE_NAMES = {"con", "prn", "aux", "nul"} | {f"{d}{n}" for d in ("com", "lpt")
                                                  for n in range(1, 10)}
_WHEEL_ENTRY_POINTS = re.compile(r"^[^/]+\.dist-info/entry_points\.txt$")


def _script_name(name: str) -> str:
    """A script's name, refused when it cannot name a file of its own."""
    bad = set(name) & (BAD_PATH_CHARS | set("/\\:"))
    if not name or bad or name in (".", "..") or name.rstrip(". ") != name or \
            name.split(".")[0].lower() in _DEVICE_NAMES:
        raise ZipstubError(f"script name {shown(name)} cannot name a launcher file")
    return name


def parse_entry_points(text: str, what: str) -> List[Entry]:
    """The (name, module:attr, windowed) entries of the two script groups, read line by line as
    importlib.metadata reads them: no defaults, no continuation lines."""
    entries = []
    group = None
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
            # Extras ("module:attr [extra]") change nothing about the launcher.
            entries.append((name.strip(), value.split("[", 1)[0].strip(), GROUPS[group]))
    return entries


def read_entry_points(source: PathLike) -> List[Entry]:
    """The script entries of entry_points.txt, a .dist-info folder or a .whl file."""
    path = Path(source)
    try:
        if path.is_dir():
            path = path / "entry_points.txt"
            if not path.exists():
                return []
            return parse_entry_points(path.read_text(encoding="utf-8"), shown(path))
        if path.suffix.lower() == ".whl":
            with zipfile.ZipFile(path) as wheel:
                names = [n for n in wheel.namelist() if _WHEEL_ENTRY_POINTS.match(n)]
                if len(names) > 1:
                    raise ZipstubError(f"cannot read {shown(path)}: it holds more than one "
                                       f".dist-info folder with entry points")
                if not names:
                    return []
                text = wheel.read(names[0]).decode("utf-8")
            return parse_entry_points(text, f"{shown(path)}'s {names[0]}")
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
    entries = []
    for entry in source:
        if not (isinstance(entry, tuple) and len(entry) == 3 and isinstance(entry[0], str)):
            raise ZipstubError(f"entry {entry!r} is not (name, module:attr, gui)")
        entries.append((entry[0], entry[1], bool(entry[2])))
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
    arch = check_arch(arch)
    folder = Path(into)
    if not folder.is_dir():
        raise ZipstubError(f"destination folder {shown(folder)} does not exist")
    entries = _entries(source)
    seen = set()
    for name, target, _ in entries:
        archive.entry_point_main(target)
        if _script_name(name).lower() in seen:
            raise ZipstubError(f"script name {shown(name)} appears twice")
        seen.add(name.lower())
        if (folder / f"{name}.exe").is_dir():
            raise ZipstubError(f"destination {shown(folder / f'{name}.exe')} is a folder")
    windowed = [name for name, _, gui in entries if gui]
    if windowed and gui_interpreter is None:
        raise ZipstubError(f"gui_scripts {', '.join(windowed)} need a windowed interpreter "
                           f"(gui_interpreter, --gui-interpreter): the console one would open a "
                           f"console window")
    for gui in sorted({gui for _, _, gui in entries}):
        shebang_line(gui_interpreter if gui else interpreter, arguments)  # type: ignore[arg-type]
        stub_bytes(windowed=gui, arch=arch, trace=trace)
    remove_stale(folder)
    # Every launcher is written beside its place before the first is renamed there; only its
    # name, hash and size are kept meanwhile.
    staged: List[Staged] = []
    try:
        for name, target, gui in entries:
            dest = folder / f"{name}.exe"
            launcher = _prepare(entry_point_archive(target), None,
                                gui_interpreter if gui else interpreter,  # type: ignore[arg-type]
                                arguments, gui, arch, trace)
            try:
                staged.append(_stage_recorded(dest, launcher.write))
            finally:
                launcher.plan.close()
    except BaseException:
        _discard((item.temporary, item.dest) for item in staged)
        raise
    replaced = _install([(item.temporary, item.dest) for item in staged])
    kinds = {True: "windowed", False: "console" if trace else "console-quiet"}
    return ScriptFiles(Written(item.dest, kinds[gui], item.hash, item.size, existed)
                       for item, (_, _, gui), existed in zip(staged, entries, replaced))
