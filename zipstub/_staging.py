"""Files written atomically: staged beside their destinations, renamed into place all or none,
each step noted before it is taken so that an undo goes by what the disk holds."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import secrets
import signal
import stat
import threading
import time
import weakref
from contextlib import ExitStack
from pathlib import Path
from types import FrameType
from typing import (BinaryIO, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence,
                    Set, Tuple, TypeVar)

from ._errors import ZipstubError, shown, shown_all
from ._names import PathLike, check_path
from ._zipformat import CHUNK


_T = TypeVar("_T")
# Temporary files are named so: a later run into the same folder removes stale ones of this name.
_TEMPORARY_NAME = re.compile(r"\.zs[0-9a-f]{8}\.tmp\Z")
# Old files kept for an undo: 8 random hex digits, then the time they were kept (seconds, 8 hex
# digits), since a link or a rename keeps the old file's own times; 2.1 named them without it.
_BACKUP_NAME = re.compile(r"\.zs[0-9a-f]{8}([0-9a-f]{8})?\.old\Z")
# How old a temporary file must be before another run takes it for a leftover.
STALE_SECONDS = 300
# The errors with which Windows refuses to replace a program that is running.
_SHARING_ERRORS = (5, 32)  # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
# This process's transactions not yet ended: a sweep leaves their temporaries and kept old files
# alone, however long they wait for their commit, roll-back or finish.
_LIVE: "weakref.WeakSet[StagedFiles]" = weakref.WeakSet()
_LIVE_LOCK = threading.Lock()
# One lock per folder: the commits, roll-backs and finishes of this process's threads into one
# folder come one at a time, so that two of them never leave it mixed.
_FOLDER_LOCKS: Dict[str, threading.RLock] = {}
_FOLDER_LOCKS_LOCK = threading.Lock()


class _HeldInterrupts:
    """Holds SIGINT for a block on the main thread, then gives a held one to the handler that was
    there before, which is put back exactly. Elsewhere the block runs as it is: no handler can be
    set from another thread, and no KeyboardInterrupt is raised in one."""

    def __enter__(self) -> None:
        self.previous: object = None
        self.caught: List[Optional[FrameType]] = []
        if threading.current_thread() is not threading.main_thread():
            return
        previous = signal.getsignal(signal.SIGINT)
        if previous is None:  # a handler set outside Python: left alone
            return
        try:
            signal.signal(signal.SIGINT, self._hold)
        except (ValueError, OSError):
            return
        self.previous = previous

    def _hold(self, signum: int, frame: Optional[FrameType]) -> None:
        """Keeps the signal for the end of the block."""
        self.caught.append(frame)

    def __exit__(self, *exc: object) -> None:
        previous = self.previous
        if previous is None:
            return
        signal.signal(signal.SIGINT, previous)  # type: ignore[arg-type]
        if not self.caught:
            return
        if previous is signal.SIG_DFL:
            signal.raise_signal(signal.SIGINT)
        elif callable(previous):
            previous(signal.SIGINT, self.caught[0])


def held_interrupts() -> _HeldInterrupts:
    """A block that SIGINT does not cut short where the platform lets it be held."""
    return _HeldInterrupts()


def _read_only(path: Path) -> bool:
    """Whether Windows marks the file read-only, which refuses a rename over it."""
    try:
        attributes = getattr(os.lstat(path), "st_file_attributes", 0)
    except OSError:
        return False
    return bool(attributes & stat.FILE_ATTRIBUTE_READONLY)


def _unlink(path: Path) -> bool:
    """Removes a file of ours, if it is there (clearing a read-only attribute that an earlier
    version let through); whether it is gone."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        return True
    except PermissionError:
        if not _read_only(path):
            return False
        try:
            os.chmod(path, stat.S_IWRITE)
            os.unlink(path)
        except FileNotFoundError:
            return True
        except OSError:
            return False
    except OSError:
        return False
    return True


def _remove_all(paths: Iterable[Optional[Path]]) -> None:
    """Removes each file of ours named, the rest too when one removal is interrupted, which is
    raised after."""
    pending: Optional[BaseException] = None
    for path in paths:
        if path is None:
            continue
        try:
            _unlink(path)
        except BaseException as error:  # raised once every file had its turn
            pending = pending or error
            _again(_unlink, path)
    if pending is not None:
        raise pending


def _again(undo: Callable[[_T], object], what: _T) -> None:
    """Repeats an undo step that an interrupt cut short: each decides from the disk what is left
    to do, so a second run of it does only that."""
    try:
        undo(what)
    except BaseException:  # the first interrupt is the one raised
        pass


def _open_new(path: Path) -> int:
    """Makes the file path, which must not exist, its mode from the umask (which stays
    untouched)."""
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o777)


def _temporary(folder: Path, name: Callable[[Path], Path], made: List[Path]) -> int:
    """A new file in folder named by name(folder); its name goes into made before the file is
    made, so that an interrupt that comes out of the call after it made the file leaves a name
    to remove."""
    while True:
        made.append(name(folder))
        try:
            return _open_new(made[-1])
        except FileExistsError:  # another file's name
            made.pop()


def _temporary_name(folder: Path) -> Path:
    """A short temporary name in folder."""
    return folder / f".zs{secrets.token_hex(4)}.tmp"


def _backup_name(folder: Path) -> Path:
    """A name in folder for an old file kept, holding the time it is kept."""
    return folder / f".zs{secrets.token_hex(4)}{int(time.time()) & 0xFFFFFFFF:08x}.old"


def is_own(name: str) -> bool:
    """Whether a file name is of the package's own temporaries or kept old files."""
    return bool(_TEMPORARY_NAME.match(name) or _BACKUP_NAME.match(name))


def _kept_since(name: str, info: os.stat_result) -> float:
    """When a leftover of ours was made: a kept old file by its name, else by its times."""
    found = _BACKUP_NAME.match(name)
    if found and found.group(1):
        return int(found.group(1), 16)
    return info.st_mtime


def _key(path: Path) -> str:
    """A name that two spellings of one path share."""
    return os.path.normcase(os.path.realpath(path))


def _live_files() -> Set[str]:
    """The temporaries, kept old files and aside names of this process's live transactions."""
    with _LIVE_LOCK:
        live = list(_LIVE)
    return {_key(path) for files in live for step in files._steps
            for path in [step.temporary, step.backup] + step.asides if path is not None}


def remove_stale(folder: Path) -> None:
    """Removes temporary files and kept old files of ours left in folder by a run that was killed
    or by a program that was running; only plain files of our names, older than STALE_SECONDS,
    and none of this process's live transactions, so that another run's are left alone."""
    limit = time.time() - STALE_SECONDS
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    live: Optional[Set[str]] = None
    for entry in entries:
        if not is_own(entry.name):
            continue
        try:
            info = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if stat.S_ISREG(info.st_mode) and _kept_since(entry.name, info) < limit:
            live = _live_files() if live is None else live
            if _key(Path(entry.path)) not in live:
                _unlink(Path(entry.path))


def record_hash(digest: bytes) -> str:
    """A SHA-256 digest as a wheel's RECORD holds it."""
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class _Counted:
    """A file written front to back, hashed and counted as the bytes go out."""

    def __init__(self, file: BinaryIO) -> None:
        self.file, self.digest, self.size, self.in_order = file, hashlib.sha256(), 0, True

    def write(self, data: bytes) -> int:
        """Writes data and takes it into the hash."""
        written = self.file.write(data)
        self.digest.update(data)
        self.size += len(data)
        return written

    def tell(self) -> int:
        """The position in the file."""
        return self.file.tell()

    def seek(self, position: int, whence: int = 0) -> int:
        """Moves in the file; any move but to the end makes the running hash void."""
        at = self.file.seek(position, whence)
        self.in_order = self.in_order and at == self.size
        return at

    def flush(self) -> None:
        """Flushes the file."""
        self.file.flush()

    def record(self) -> Tuple[str, int]:
        """(RECORD hash, size) of what the file holds."""
        if self.in_order:
            return record_hash(self.digest.digest()), self.size
        # Written out of order: only the file itself knows its bytes.
        self.file.seek(0)
        digest, size = hashlib.sha256(), 0
        for chunk in iter(lambda: self.file.read(CHUNK), b""):
            digest.update(chunk)
            size += len(chunk)
        return record_hash(digest.digest()), size


class Staged(NamedTuple):
    """A launcher written beside its destination: the temporary file, its hash and size."""
    temporary: Path
    dest: Path
    hash: str
    size: int


def stage(dest: Path, write: Callable[[BinaryIO], None], count: bool = True,
          made: Optional[List[Path]] = None) -> Staged:
    """A temporary file beside dest that write filled, with dest's mode where dest exists, and
    the hash and size of the bytes written (unless not count). The temporary's name goes into
    made before the file is made, so that a caller interrupted meanwhile can remove it."""
    if _read_only(dest):
        raise ZipstubError(f"cannot write {shown(dest)}: it is read-only (clear its read-only "
                           f"attribute to replace it)")
    names: List[Path] = [] if made is None else made
    first = len(names)  # the names before are the caller's other files
    file: Optional[BinaryIO] = None
    try:
        with held_interrupts():
            handle = _temporary(dest.parent, _temporary_name, names)
            file = os.fdopen(handle, "r+b")
        temporary = names[-1]
        with file:
            counted = _Counted(file)
            write(counted if count else file)  # type: ignore[arg-type]
            file.flush()
            digest, size = counted.record() if count else ("", 0)
            os.fsync(file.fileno())
        try:
            os.chmod(temporary, stat.S_IMODE(os.stat(dest).st_mode))
        except FileNotFoundError:
            pass
    except BaseException as error:
        if file is not None:
            file.close()
        with held_interrupts():
            _remove_all(names[first:])
        if isinstance(error, OSError):
            raise ZipstubError(f"cannot write {shown(dest)}: {error.strerror}") from None
        raise
    return Staged(temporary, dest, digest, size)


def _is_file(path: Path) -> bool:
    """Whether path is a plain file itself (no link, no folder)."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def _same(one: Path, other: Path) -> bool:
    """Whether two names hold the same file (links of it)."""
    try:
        first, second = os.lstat(one), os.lstat(other)
    except OSError:
        return False
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


# What a step has begun: each phase is entered before the call that takes it, so that after any
# exception, even one raised once the call took effect, the undo asks the disk what was done.
_STAGED, _LINKING, _RESERVING, _ASIDE, _KEPT, _REPLACING, _DONE = range(7)


class _Step:
    """One destination's journal in a commit: its temporary, whether a file stood there, where
    the old file is kept (a link, or the file renamed), the phase begun, and the names a
    running program was renamed aside to."""

    __slots__ = ("temporary", "dest", "existed", "backup", "linked", "phase", "asides",
                 "identity")

    def __init__(self, temporary: Path, dest: Path) -> None:
        self.temporary, self.dest, self.existed = temporary, dest, False
        self.backup: Optional[Path] = None
        self.linked, self.phase = False, _STAGED
        self.asides: List[Path] = []
        # The file this step put in place, as the disk names it: a roll-back touches the
        # destination only while it still holds that file.
        self.identity: Optional[Tuple[int, int, int, int]] = None


def _identity(path: Path) -> Optional[Tuple[int, int, int, int]]:
    """What tells one file from another at path: device and inode, with size and modification
    time, since a removed file's inode may be given to another."""
    try:
        info = os.lstat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def _replace(source: Path, dest: Path, step: _Step) -> None:
    """Renames source over dest; a program that Windows will not replace while it runs is
    renamed aside first, and the aside name removed where the system lets it go."""
    try:
        os.replace(source, dest)
        return
    except PermissionError as error:
        if getattr(error, "winerror", None) not in _SHARING_ERRORS or not _is_file(dest) or \
                _read_only(dest):
            raise
        refused = error
    os.close(_temporary(dest.parent, _temporary_name, step.asides))
    try:
        os.replace(dest, step.asides[-1])
    except OSError:
        raise refused from None
    os.replace(source, dest)
    # A program still running keeps its file; a later run removes it (remove_stale).
    _unlink(step.asides[-1])


def _keep_old(step: _Step) -> None:
    """Keeps the destination's old file for an undo: a hard link where the file system has them
    (the file stays in place), else the file itself renamed over a name reserved for it."""
    folder = step.dest.parent
    if _is_file(step.dest):
        step.linked = True
        while True:
            step.backup, step.phase = _backup_name(folder), _LINKING
            try:
                os.link(step.dest, step.backup)
            except FileExistsError:  # another file's name
                continue
            except OSError:
                break
            step.phase = _KEPT
            return
    step.linked, step.phase = False, _RESERVING
    while True:
        step.backup = backup = _backup_name(folder)
        try:
            os.close(_open_new(backup))
            break
        except FileExistsError:  # another file's name
            continue
    step.phase = _ASIDE
    os.replace(step.dest, backup)
    step.phase = _KEPT


def _forward(step: _Step) -> None:
    """Renames one temporary over its destination, the old file kept first."""
    step.existed = os.path.lexists(step.dest)
    if step.existed:
        _keep_old(step)
    step.phase = _REPLACING
    _replace(step.temporary, step.dest, step)
    step.phase = _DONE
    step.identity = _identity(step.dest)


def _back(step: _Step) -> None:
    """Puts one destination back as it was before its step, from what the disk holds; raises
    OSError where it cannot: where the old file kept is gone, or the destination holds a file
    that another run put there since. A backup goes only where the destination is known not to
    hold it."""
    dest, backup, phase = step.dest, step.backup, step.phase
    if phase == _DONE and step.identity is not None and _identity(dest) != step.identity:
        raise OSError(0, "it holds another file than the one put there")
    if backup is not None and phase >= _LINKING:
        if step.linked and os.path.lexists(backup) and _same(backup, dest):
            _unlink(backup)  # the rename never happened: the file is in place
        elif not step.linked and (phase == _RESERVING or
                                  (phase == _ASIDE and os.path.lexists(dest))):
            _unlink(backup)  # the empty file that reserved the name
        elif os.path.lexists(backup):
            if step.linked and phase < _KEPT:
                return
            _replace(backup, dest, step)
        elif phase >= _KEPT:
            raise OSError(0, "its old file kept is gone")
        else:
            return
        step.phase = _STAGED  # put back: a second run of the undo finds nothing to do
    elif not step.existed and phase >= _REPLACING:
        # The new file stands there once its temporary is gone.
        if not os.path.lexists(step.temporary) and os.path.lexists(dest):
            os.unlink(dest)


def _back_all(steps: Sequence[_Step]) -> Tuple[List[_Step], Optional[BaseException]]:
    """Puts every step back, last first, each in turn even when one fails or is interrupted, and
    marks it undone; the steps that could not be put back, and the first interrupt."""
    failed: List[_Step] = []
    pending: Optional[BaseException] = None
    for step in reversed(steps):
        try:
            _back(step)
        except OSError:
            failed.append(step)
        except BaseException as error:  # raised once every step had its turn
            pending = pending or error
            try:
                _back(step)
            except BaseException:
                failed.append(step)
        try:
            _remove_all([step.temporary] + step.asides)
        except BaseException as error:
            pending = pending or error
        step.phase = _STAGED
    return failed, pending


def _folders(steps: Sequence[_Step]) -> List[str]:
    """The folders that steps write into, each by one name, in the order their locks are taken
    (found before a commit, so that taking the locks asks the disk nothing)."""
    return sorted({_key(step.dest.parent) for step in steps})


def _folders_locked(folders: Sequence[str]) -> ExitStack:
    """The locks of the folders, taken in one order so that two threads never wait on each
    other."""
    stack = ExitStack()
    for key in folders:
        with _FOLDER_LOCKS_LOCK:
            lock = _FOLDER_LOCKS.setdefault(key, threading.RLock())
        lock.acquire()
        stack.callback(lock.release)
    return stack


def _failure(at: Path, reason: str, steps: Sequence[_Step], failed: List[_Step], doing: str,
             lead: str = "putting back the files before it failed as well: ") -> ZipstubError:
    """The error of a commit or roll-back that failed: what was wrong, and where putting back
    failed too, which files are new, which missing, which as before, and where old ones are."""
    message = f"{doing} {shown(at)}: {reason}"
    if failed:
        new = [step.dest for step in reversed(failed) if os.path.lexists(step.dest)]
        missing = [step.dest for step in reversed(failed) if not os.path.lexists(step.dest)]
        old = [step.dest for step in steps if step not in failed]
        kept = [f"the old {shown(step.dest)} is kept as {shown(step.backup)}"
                for step in reversed(failed) if step.backup and os.path.lexists(step.backup)]
        message += (f"; {lead}new: {shown_all(new)};"
                    + (f" missing: {shown_all(missing)};" if missing else "")
                    + f" as before: {shown_all(old)}" + "".join(f"; {k}" for k in kept))
    return ZipstubError(message)


def _commit(steps: Sequence[_Step]) -> None:
    """Renames every temporary over its destination, all or none, the old files kept: when one
    fails or an interrupt comes, those begun are put back from what the disk holds."""
    with held_interrupts():
        at = steps[0].dest if steps else Path()
        try:
            for step in steps:
                at = step.dest
                _forward(step)
        except BaseException as error:
            failed, pending = _back_all(steps)
            if pending is not None and not isinstance(error, KeyboardInterrupt):
                raise pending from None
            if not isinstance(error, OSError):
                raise
            raise _failure(at, error.strerror or str(error), steps, failed,
                           "cannot write") from None


def _committed(steps: Sequence[_Step]) -> bool:
    """Whether every step of a commit is done (and none undone)."""
    return all(step.phase == _DONE for step in steps)


def _drop_backups(steps: Sequence[_Step]) -> None:
    """Removes the old files kept and the aside names of a commit: all, even when interrupted."""
    with held_interrupts():
        _remove_all([path for step in steps for path in [step.backup] + step.asides])


def install(staged: Sequence[Tuple[Path, Path]]) -> List[bool]:
    """Renames each temporary over its destination, all or none: when one fails, those done are
    put back (their old files were kept by link or rename), and where even that fails the error
    says which files are new and which as before. Returns whether each replaced a file."""
    steps = [_Step(temporary, dest) for temporary, dest in staged]
    folders = _folders(steps)
    # An interrupt comes once the old files kept are gone, not between.
    with held_interrupts(), _folders_locked(folders):
        _commit(steps)
        _drop_backups(steps)
    return [step.existed for step in steps]


def discard(staged: Iterable[Tuple[Path, Path]]) -> None:
    """Removes staged temporaries."""
    with held_interrupts():
        _remove_all(temporary for temporary, _ in staged)


class StagedFiles:
    """Files staged beside their destinations, to be renamed there all or none: commit() does,
    abort() (before a commit) removes them; after a commit, rollback() puts the old files back
    and finish() removes them. As a context manager: an exception in the block aborts, or rolls
    a commit back; a block left without one aborts what it never committed and finishes a
    commit. Dropped while only staged, it aborts."""

    def __init__(self, staged: Sequence[Tuple[Path, Path]], records: Sequence["Written"]) -> None:
        # Made by stage_scripts only: what it could not have made is refused before anything
        # is touched, so that no file of the caller's is taken for a temporary of ours.
        staged, records = list(staged), list(records)
        if len(staged) != len(records) or not all(
                isinstance(record, Written) for record in records) or not all(
                isinstance(pair, tuple) and len(pair) == 2 and
                all(isinstance(path, Path) for path in pair) and
                _TEMPORARY_NAME.match(pair[0].name) and pair[0].parent == pair[1].parent
                for pair in staged):
            raise ZipstubError("StagedFiles are made by stage_scripts, not by a caller: call "
                               "stage_scripts")
        self._steps = [_Step(temporary, dest) for temporary, dest in staged]
        self._folders = _folders(self._steps)
        self._records = list(records)
        self._state = "staged"
        self._lock = threading.Lock()
        with _LIVE_LOCK:
            _LIVE.add(self)

    def _end(self, state: str) -> None:
        """Enters a state that ends the transaction: a sweep may take what it leaves."""
        self._state = state
        with _LIVE_LOCK:
            _LIVE.discard(self)

    @property
    def records(self) -> List["Written"]:
        """What each file is: path, kind, RECORD hash and size, and whether it replaces a file
        (as found when staged, and when committed)."""
        return list(self._records)

    @property
    def state(self) -> str:
        """'staged', 'committed', 'finished', 'aborted' or 'rolled back'."""
        return self._state

    def _enter(self, allowed: Tuple[str, ...], doing: str) -> None:
        """Refuses a call that the state does not allow."""
        if self._state not in allowed:
            raise ZipstubError(f"cannot {doing} files that are {self._state}")

    def commit(self) -> None:
        """Renames every file into place, all or none, keeping the old ones."""
        with self._lock:
            self._enter(("staged",), "commit")
            try:
                with _folders_locked(self._folders):
                    _commit(self._steps)
            finally:
                # An interrupt held over the renames comes once they are all done.
                if _committed(self._steps):
                    self._state = "committed"
                else:
                    self._end("aborted")
                if self._state == "committed":
                    self._records = [record._replace(replaced=step.existed)
                                     for record, step in zip(self._records, self._steps)]

    def abort(self) -> None:
        """Before a commit: removes the staged files, leaving the folders as they were."""
        with self._lock:
            if self._state == "aborted":
                return
            self._enter(("staged",), "abort")
            self._end("aborted")
            discard((step.temporary, step.dest) for step in self._steps)

    def rollback(self) -> None:
        """After a commit: puts the old files back and removes the new ones that replaced none."""
        with self._lock:
            self._enter(("committed",), "roll back")
            self._state = "rolled back"
            with held_interrupts(), _folders_locked(self._folders):
                failed, pending = _back_all(self._steps)
                self._end("rolled back")
                if pending is not None:
                    raise pending
                if failed:
                    raise _failure(failed[-1].dest, "it could not be put back", self._steps,
                                   failed, "cannot roll back", "")

    def finish(self) -> None:
        """After a commit: removes the old files kept (one a running program holds is left for
        a later run to remove)."""
        with self._lock:
            self._enter(("committed",), "finish")
            self._state = "finished"
            with _folders_locked(self._folders):
                _drop_backups(self._steps)
                self._end("finished")

    def __enter__(self) -> "StagedFiles":
        return self

    def __del__(self) -> None:
        # Dropped before it was committed or aborted, as when an interrupt comes between
        # stage_scripts and the block that would have handled it: its temporaries go.
        if getattr(self, "_state", None) == "staged":
            try:
                self.abort()
            except Exception:  # an interpreter shutting down: a later run's sweep removes them
                pass

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        if self._state == "staged":
            self.abort()
        elif self._state == "committed":
            if kind is None:
                self.finish()
            else:
                self.rollback()


class Written(NamedTuple):
    """A launcher file written: its path, kind, RECORD hash and size, whether it replaced one."""
    path: Path
    kind: str
    hash: str
    size: int
    replaced: bool

    def record_row(self, root: Optional[PathLike] = None) -> List[str]:
        """The launcher's row in a wheel's RECORD: its path (relative to root, with forward
        slashes, where a root is given; absolute where it lies on another drive than root, as a
        RECORD names a file outside the root), hash and size."""
        path = str(self.path)
        if root is not None:
            base = os.path.abspath(check_path(root, "record root"))
            try:
                path = os.path.relpath(os.path.abspath(path), base)
            except ValueError:  # Windows: no relative path leads to another drive
                path = os.path.abspath(path)
        return [path.replace(os.sep, "/"), self.hash, str(self.size)]
