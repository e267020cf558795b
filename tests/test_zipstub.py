"""Tests of the installed zipstub package: launchers run by CPython and, under Wine, by the stubs.

Run by CTest with the Python of a fresh virtual environment into which the wheel was installed,
and with STUB_ARCH, BIN_DIR (the probes), WINE_RUN, DIST_DIR and WORK_DIR in the environment. On
Windows (the workflow's runners, with unzip, sed and sha256sum on PATH) the launchers start the
running CPython itself, and the checks of POSIX modes, pipes and Debian's Python are skipped.
"""

import io
import json
import os
import platform
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipapp
import zipfile
from pathlib import Path
from unittest import mock

import zipstub

ARCH = os.environ.get("STUB_ARCH", "x64")
BIN_DIR = Path(os.environ.get("BIN_DIR", "."))
WINE_RUN = os.environ.get("WINE_RUN", "")
DIST_DIR = Path(os.environ.get("DIST_DIR", "dist"))
WORK_DIR = Path(os.environ.get("WORK_DIR", tempfile.gettempdir()))
ROOT = Path(__file__).resolve().parent.parent
SYSTEM_PYTHON = "/usr/bin/python3"
# POSIX file modes and the umask, named pipes, Debian's own Python: none of them on Windows.
POSIX_ONLY = unittest.skipUnless(os.name == "posix", "this system cannot: POSIX only")

APP_MAIN = "import sys\nimport helper\nprint('app', helper.WORD, sys.argv[1:])\nsys.exit(4)\n"
# An end record of an empty archive, as an archive comment can hold one.
EOCD_COPY = b"PK\x05\x06" + bytes(18)
ENTRY_MODULE = "import sys\ndef main():\n    print('entry', sys.argv[1:])\n    return 5\n"


def zip_bytes(members: dict, comment: bytes = b"") -> bytes:
    """A zip archive of the members (name: text), with the comment."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, text in members.items():
            archive.writestr(name, text)
        archive.comment = comment
    return out.getvalue()


def windows_path(path: Path) -> str:
    """The path as Wine's Z: drive shows it."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def zipstub_cli(*args, **kwargs) -> subprocess.CompletedProcess:
    """Runs python -m zipstub with the arguments, away from any source checkout."""
    return subprocess.run([sys.executable, "-m", "zipstub", *args], capture_output=True,
                          cwd=WORK_DIR, **kwargs)


class Workspace(unittest.TestCase):
    """A fresh folder for each test, with an application folder and an entry-point module."""

    def setUp(self) -> None:
        WORK_DIR.mkdir(parents=True, exist_ok=True)
        self.dir = Path(tempfile.mkdtemp(prefix=f"{type(self).__name__}-", dir=WORK_DIR))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.app = self.dir / "app"
        (self.app / "sub").mkdir(parents=True)
        (self.app / "__main__.py").write_text(APP_MAIN)
        (self.app / "helper.py").write_text("WORD = 'helped'\n")
        (self.app / "sub" / "data.txt").write_text("data\n")
        self.modules = self.dir / "modules"
        self.modules.mkdir()
        (self.modules / "entrymod.py").write_text(ENTRY_MODULE)
        self.out = self.dir / "out"
        self.out.mkdir()

    def run_on_cpython(self, launcher: Path, *args: str) -> subprocess.CompletedProcess:
        """CPython runs the launcher's archive, with the entry-point module importable."""
        env = dict(os.environ, PYTHONPATH=str(self.modules))
        return subprocess.run([sys.executable, str(launcher), *args], capture_output=True,
                              text=True, env=env)

    def check_archive(self, launcher: Path, stub: bytes) -> None:
        """Info-ZIP accepts the archive, and its offsets count from its own first byte."""
        whole = subprocess.run(["unzip", "-t", str(launcher)], capture_output=True, text=True)
        self.assertIn("No errors detected", whole.stdout)
        data = launcher.read_bytes()
        self.assertTrue(data.startswith(stub))
        line_end = data.index(b"\r\n", len(stub)) + 2
        alone = self.dir / "alone.zip"
        alone.write_bytes(data[line_end:])
        plain = subprocess.run(["unzip", "-t", str(alone)], capture_output=True, text=True)
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)


class Package(unittest.TestCase):
    """The installed wheel: its stubs, their sums and the wheel's reproducibility."""

    def test_installed_from_the_wheel(self) -> None:
        self.assertIn(str(Path(sys.prefix).resolve()), str(Path(zipstub.__file__).resolve()))

    def test_stubs_are_the_built_ones_and_match_their_sums(self) -> None:
        flavours = (("constub-quiet", {}), ("constub", {"trace": True}),
                    ("winstub", {"windowed": True}), ("winstub", {"windowed": True, "trace": True}))
        for arch in zipstub.ARCHES:
            for kind, options in flavours:
                name = f"{kind}-{arch}.exe"
                self.assertEqual(zipstub.stub_bytes(arch=arch, **options),
                                 (DIST_DIR / "bare" / name).read_bytes(), name)
                self.assertEqual(zipstub.stub_path(arch=arch, **options).name, name)
        for tag, arch in (("win_amd64", "x64"), ("win32", "x86"), ("win_arm64", "arm64")):
            self.assertEqual(zipstub.stub_path(arch=tag), zipstub.stub_path(arch=arch))
        # Positional flavours were a trap: stub_path("arm64") gave a windowed x64 stub.
        with self.assertRaises(TypeError):
            zipstub.stub_path("arm64")  # type: ignore[misc]
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], capture_output=True, text=True,
                               cwd=zipstub.stub_path().parent)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK"), 3 * len(zipstub.ARCHES))
        # The README's check against a build's sums, whose lines name bare/ paths.
        script = (f"sed -n 's|  bare/|  |p' '{DIST_DIR / 'SHA256SUMS'}' | "
                  "sha256sum -c --ignore-missing")
        check = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                               cwd=zipstub.stub_path().parent)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK"), 3 * len(zipstub.ARCHES))

    def test_a_changed_stub_is_refused(self) -> None:
        copy = Path(tempfile.mkdtemp(dir=WORK_DIR))
        self.addCleanup(shutil.rmtree, copy)
        shutil.copytree(zipstub.stub_path().parent, copy / "stubs")
        with (copy / "stubs" / "constub-quiet-x64.exe").open("ab") as file:
            file.write(b"\0")
        with mock.patch("zipstub.launchers.STUB_DIR", copy / "stubs"):
            with self.assertRaisesRegex(zipstub.ZipstubError, "does not match SHA256SUMS"):
                zipstub.stub_bytes(arch="x64")
            zipstub.stub_bytes(arch="x64", trace=True)

    @POSIX_ONLY
    def test_the_wheel_builds_to_the_same_bytes(self) -> None:
        wheels = sorted(DIST_DIR.glob("zipstub-*-py3-none-any.whl"))
        self.assertEqual(len(wheels), 1)
        with tempfile.TemporaryDirectory(dir=WORK_DIR) as out:
            subprocess.run([SYSTEM_PYTHON, str(ROOT / "tools" / "build-wheel.py"), "--out", out,
                            "--bare", str(DIST_DIR / "bare")], check=True, capture_output=True)
            self.assertEqual((Path(out) / wheels[0].name).read_bytes(), wheels[0].read_bytes())


class LaunchersOnCPython(Workspace):
    """Every way of making a launcher gives a file that CPython runs and Info-ZIP accepts."""

    def made(self, windowed: bool):
        """(launcher, arguments, expected output, expected exit code) for each way of making."""
        kind = ["--windowed"] if windowed else []
        interpreter = r"C:\Program Files\Python\python.exe"
        pyz = self.dir / "app.pyz"
        zipapp.create_archive(self.app, pyz, interpreter="/usr/bin/env python3")
        plain_zip = self.dir / "app.zip"
        with zipfile.ZipFile(plain_zip, "w") as archive:
            for name in ("__main__.py", "helper.py"):
                archive.write(self.app / name, name)
        app_out = "app helped ['a', 'b c']\n"
        entry_out = "entry ['a', 'b c']\n"
        common = dict(interpreter=interpreter, windowed=windowed, arch=ARCH)
        yield zipstub.make_launcher(self.out / "folder.exe", self.app, **common), app_out, 4
        yield zipstub.make_launcher(self.out / "pyz.exe", str(pyz), **common), app_out, 4
        yield (zipstub.make_launcher(self.out / "bytes.exe", plain_zip.read_bytes(), **common),
               app_out, 4)
        yield (zipstub.make_entry_point_launcher(self.out / "entry.exe", "entrymod:main",
                                                 **common), entry_out, 5)
        for name, what in (("cli-from.exe", ["--from", str(self.app)]),
                           ("cli-entry.exe", ["--entry-point", "entrymod:main"])):
            made = zipstub_cli("make", str(self.out / name), *what, "--interpreter", interpreter,
                               "--args=-u", "--arch", ARCH, *kind)
            self.assertEqual((made.returncode, made.stderr), (0, b""))
            yield self.out / name, app_out if "from" in name else entry_out, \
                4 if "from" in name else 5

    def test_console_and_windowed_launchers_run(self) -> None:
        for windowed in (False, True):
            stub = zipstub.stub_bytes(windowed=windowed, arch=ARCH)
            for launcher, output, code in self.made(windowed):
                with self.subTest(launcher=launcher.name, windowed=windowed):
                    ran = self.run_on_cpython(launcher, "a", "b c")
                    self.assertEqual((ran.stdout, ran.returncode), (output, code), ran.stderr)
                    self.check_archive(launcher, stub)

    def test_the_same_input_gives_the_same_bytes(self) -> None:
        first = zipstub.make_launcher(self.dir / "one.exe", self.app, interpreter="python.exe")
        for path in (self.app / "helper.py", self.app / "sub"):
            os.utime(path, (1_000_000_000, 1_000_000_000))
        (self.app / "__pycache__").mkdir()
        (self.app / "__pycache__" / "helper.cpython.pyc").write_bytes(b"stale")
        second = zipstub.make_launcher(self.dir / "two.exe", self.app, interpreter="python.exe")
        self.assertEqual(first.read_bytes(), second.read_bytes())
        with zipfile.ZipFile(first) as archive:
            self.assertEqual(archive.namelist(), ["__main__.py", "helper.py", "sub/data.txt"])
            self.assertEqual({info.date_time for info in archive.infolist()},
                             {(1980, 1, 1, 0, 0, 0)})

    def test_an_existing_launcher_is_replaced_whole(self) -> None:
        dest = self.out / "tool.exe"
        dest.write_bytes(b"old launcher")
        failure = OSError(28, "No space left on device")
        with mock.patch("zipstub.launchers.os.replace", side_effect=failure):
            with self.assertRaises(zipstub.ZipstubError) as refused:
                zipstub.make_entry_point_launcher(dest, "entrymod:main", interpreter="a.exe")
        # The message names the destination as given, not the temporary file.
        self.assertEqual(str(refused.exception),
                         f"cannot write '{dest}': No space left on device")
        self.assertEqual(os.listdir(self.out), ["tool.exe"])
        self.assertEqual(dest.read_bytes(), b"old launcher")
        zipstub.make_entry_point_launcher(dest, "entrymod:main", interpreter="python.exe")
        self.assertEqual(self.run_on_cpython(dest).returncode, 5)
        self.assertEqual(os.listdir(self.out), ["tool.exe"])


class PipEntryPoints(Workspace):
    """A real distribution's entry points: pip's own, in the fresh virtual environment."""

    def test_pip_scripts_become_launchers_that_run(self) -> None:
        found = list(Path(sys.prefix).glob("lib/python3*/site-packages/pip-*.dist-info/"
                                           "entry_points.txt"))
        self.assertEqual(len(found), 1)
        made = zipstub_cli("scripts", str(found[0]), "--interpreter",
                           r"<launcher_dir>\python.exe", "--into", str(self.out), "--arch", ARCH)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        names = sorted(os.listdir(self.out))
        self.assertIn("pip.exe", names)
        self.assertIn("pip3.exe", names)
        version = __import__("pip").__version__
        for name in names:
            with self.subTest(name=name):
                ran = subprocess.run([sys.executable, str(self.out / name), "--version"],
                                     capture_output=True, text=True)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertTrue(ran.stdout.startswith(f"pip {version} from "), ran.stdout)
                self.check_archive(self.out / name, zipstub.stub_bytes(arch=ARCH))


@POSIX_ONLY
class BadInput(Workspace):
    """Every refused input: exit status 2, one line on standard error, nothing written."""

    def setUp(self) -> None:
        super().setUp()
        (self.dir / "empty").mkdir()
        (self.dir / "not-a-zip.zip").write_text("just text\n")
        with zipfile.ZipFile(self.dir / "damaged.zip", "w") as archive:
            archive.writestr("__main__.py", "print('hi')\n")
        good = (self.dir / "damaged.zip").read_bytes()
        at = good.index(b"print")
        (self.dir / "damaged.zip").write_bytes(good[:at] + b"X" + good[at + 1:])
        (self.dir / "entry_points.txt").write_text(
            "[console_scripts]\ngood = entrymod:main\nbad/name = entrymod:main\n")
        (self.dir / "bad_target.txt").write_text("[gui_scripts]\ngood = entrymod\n")
        (self.dir / "keyword.txt").write_text("[console_scripts]\ngood = epmod:class\n")
        (self.dir / "gui.txt").write_text("[console_scripts]\ncli = entrymod:main\n"
                                          "[gui_scripts]\nwin = entrymod:main\n"
                                          "win2 = entrymod:main\n")
        (self.dir / "no-main.zip").write_bytes(zip_bytes({"helper.py": "WORD = 1\n"}))
        # Encrypted members are marked in the local and the central header alike.
        data = bytearray(zip_bytes({"__main__.py": "print('hi')\n"}))
        for header, flags in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
            data[data.index(header) + flags] |= 1
        (self.dir / "encrypted.zip").write_bytes(bytes(data))
        for name in ("fifo", "badname", "loop", "many", "big"):
            shutil.copytree(self.app, self.dir / name)
        os.mkfifo(self.dir / "fifo" / "pipe")
        (self.dir / "badname" / os.fsdecode(b"bad\xff.py")).write_text("")
        os.symlink("..", self.dir / "loop" / "sub" / "up")
        for number in range(65_536):
            os.close(os.open(self.dir / "many" / f"m{number}.py", os.O_CREAT | os.O_WRONLY))
        with open(self.dir / "big" / "huge.bin", "wb") as file:
            file.truncate(2**31)
        # A stored member of 2 GiB, a hole whose sum the headers do not give: refused before it
        # is read, or it would be refused as damaged.
        name = b"__main__.py"
        local = struct.pack("<4s5H3I2H", b"PK\x03\x04", 10, 0, 0, 0, 33, 0, 2**31, 2**31,
                            len(name), 0) + name
        central = struct.pack("<4s6H3I5H2I", b"PK\x01\x02", 20, 10, 0, 0, 0, 33, 0, 2**31,
                              2**31, len(name), 0, 0, 0, 0, 0, 0) + name
        with open(self.dir / "huge.zip", "wb") as file:
            file.write(local)
            file.seek(2**31, os.SEEK_CUR)
            file.write(central + struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, 1, 1,
                                             len(central), len(local) + 2**31, 0))
        with zipfile.ZipFile(self.dir / "many.zip", "w") as archive:
            archive.writestr("__main__.py", "")
            for number in range(65_535):
                archive.writestr(f"m{number}", "")
        self.existing = self.out / "existing.exe"
        self.existing.write_bytes(b"untouched")

    def refused(self, args, message: str) -> None:
        """The command line is refused with message, and the output folder stays as it was."""
        ran = zipstub_cli(*args)
        err = os.fsdecode(ran.stderr)
        self.assertEqual(ran.returncode, 2, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("zipstub"), err)
        self.assertIn(message, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(os.listdir(self.out), ["existing.exe"])
        self.assertEqual(self.existing.read_bytes(), b"untouched")

    def test_refused_on_the_command_line(self) -> None:
        dest = str(self.existing)
        app = ["--from", str(self.app)]
        long_path = "C:\\" + "d" * 250 + "\\python.exe"
        cases = [
            (["--interpreter", "python"], app, "neither a path ending in '.exe'"),
            (["--interpreter", r"C:\Python\python.ex"], app, "neither a path ending in '.exe'"),
            (["--interpreter", r'C:\Py"thon\python.exe'], app,
             """'C:\\Py"thon\\python.exe' holds a double quote"""),
            (["--interpreter", "python.exe", '--args=-X "utf8'], app,
             "leave a double quote open"),
            (["--interpreter", "C:\\Python\\python.exe\r"], app, "holds a CR"),
            (["--interpreter", "C:\\Python\n\\python.exe"], app, "holds a LF"),
            (["--interpreter", os.fsencode("C:\\Pyth\udcffon\\python.exe")], app,
             "not valid Unicode"),
            (["--interpreter", long_path], app, "the stub reads at most 258"),
            (["--interpreter", r"C:\my.exe files\python.exe"], app,
             "'.exe' followed by whitespace"),
            (["--interpreter", r"<launcher_dir>python.exe"], app, "holds '<'"),
            (["--interpreter", "/usr/bin/env"], app, "needs a name after /usr/bin/env"),
            (["--interpreter", "/usr/bin/env python -u"], app, "put arguments in 'arguments'"),
            (["--interpreter", "/usr/bin/env python.exe"], app, "give it without '.exe'"),
            (["--interpreter", "/usr/bin/env python", "--args=x.exe"], app, "hold '.exe'"),
            (["--interpreter", "python.exe", "--args=-c '#!x'"], app, "holds '#!'"),
            (["--interpreter", "python.exe", "--args= -u"], app, "begin with whitespace"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "empty")],
             "has no __main__.py"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "not-a-zip.zip")],
             "is not a zip archive"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "damaged.zip")],
             "is damaged"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "missing")],
             "cannot read source"),
            (["--interpreter", "python.exe"], ["--entry-point", "entrymod"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe"], ["--entry-point", "entrymod:"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe"], ["--entry-point", "1mod:main"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe", "--arch", "arm"], app, "invalid choice: 'arm'"),
            (["--interpreter", "python.exe"], ["--entry-point", "epmod:class"],
             "holds the keyword 'class'"),
            (["--interpreter", "python.exe"], ["--entry-point", "import.x:main"],
             "holds the keyword 'import'"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "no-main.zip")],
             "has no __main__.py"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "encrypted.zip")],
             "member '__main__.py' is encrypted"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "fifo")],
             "pipe' is neither a file nor a folder"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "badname")],
             "is not valid UTF-8"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "loop")],
             "up' is a link to a folder that holds it"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "many")],
             "needs zip64 (more than 65,535 files)"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "big")],
             "huge.bin' is 2 GiB or more"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "many.zip")],
             "needs zip64 (it is a zip64 archive)"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "huge.zip")],
             "needs zip64 (the archive is 2 GiB or more)"),
        ]
        for options, what, message in cases:
            with self.subTest(message=message, options=options):
                self.refused(["make", dest, *what, *options], message)
        self.refused(["make", str(self.dir / "nowhere" / "x.exe"), *app, "--interpreter",
                      "python.exe"], "does not exist")
        self.refused(["make", str(self.app / "x.exe"), *app, "--interpreter", "python.exe"],
                     "inside the source folder")
        for entry_points, message in (("entry_points.txt", "'bad/name' cannot name"),
                                      ("bad_target.txt", "not of the form module:attr"),
                                      ("keyword.txt", "holds the keyword 'class'"),
                                      ("gui.txt", "gui_scripts win, win2 need a windowed"),
                                      ("missing.txt", "cannot read")):
            with self.subTest(message=message):
                self.refused(["scripts", str(self.dir / entry_points), "--interpreter",
                              "python.exe", "--into", str(self.out)], message)
        self.refused(["scripts", str(self.dir / "bad_target.txt"), "--interpreter", "python.exe",
                      "--into", str(self.dir / "nowhere")], "does not exist")
        self.refused(["make", dest, *app], "required: --interpreter")
        for command in (["inspect", dest], ["inspect", "--json", str(self.dir / "no-main.zip")],
                        ["retarget", dest, "--interpreter", "python.exe"]):
            with self.subTest(command=command):
                self.refused(command, "is not a launcher")

    def test_refused_by_the_functions(self) -> None:
        dest = self.existing
        cases = [
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="C:\\Py\0\\python.exe"),
             "holds a NUL"),
            (lambda: zipstub.make_launcher(dest, b"PK\x05\x06 not a zip", interpreter="a.exe"),
             "not a zip archive"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe", arch="arm64x"),
             "unknown architecture 'arm64x'"),
            (lambda: zipstub.make_entry_point_launcher(dest, "a.b:c [extra]",
                                                       interpreter="a.exe"),
             "not of the form module:attr"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments="x\ny"), "holds a LF"),
            (lambda: zipstub.launcher_bytes(zip_bytes({"a.py": ""}), interpreter="a.exe"),
             "has no __main__.py"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", True)], self.out,
                                          interpreter="a.exe"),
             "gui_scripts tool need a windowed interpreter"),
            (lambda: zipstub.inspect_launcher(b"MZ"), "is not a launcher"),
        ]
        # A copy of the end record in the comment: one that ends the file, one the stub takes.
        for comment, message in ((EOCD_COPY, "ambiguous"),
                                 (EOCD_COPY + bytes(8), "would not find")):
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w") as zip_file:
                zip_file.writestr("__main__.py", "#" * 1000)
                zip_file.comment = comment
            cases.append((lambda data=archive.getvalue(): zipstub.make_launcher(
                dest, data, interpreter="a.exe"), message))
        for make, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(zipstub.ZipstubError, message):
                    make()
                self.assertEqual(os.listdir(self.out), ["existing.exe"])
                self.assertEqual(self.existing.read_bytes(), b"untouched")


@POSIX_ONLY
class Writing(Workspace):
    """How launchers reach the disk: modes, names, the umask of other threads, memory."""

    def test_other_threads_never_see_the_umask_change(self) -> None:
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        stop = threading.Event()
        wrong = []

        def create_files() -> None:
            number = 0
            while not stop.is_set():
                path = self.dir / f"f{number % 50}"
                os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o666))
                if stat.S_IMODE(os.stat(path).st_mode) != 0o644:
                    wrong.append(path)
                os.unlink(path)
                number += 1

        creator = threading.Thread(target=create_files)
        creator.start()
        try:
            for number in range(150):
                zipstub.make_entry_point_launcher(self.out / f"t{number % 3}.exe",
                                                  "entrymod:main", interpreter="python.exe")
        finally:
            stop.set()
            creator.join()
        self.assertEqual(wrong, [])
        self.assertEqual(stat.S_IMODE(os.stat(self.out / "t0.exe").st_mode), 0o755)

    def test_a_replaced_launcher_keeps_its_mode_and_a_long_name_fits(self) -> None:
        dest = self.out / "tool.exe"
        dest.write_bytes(b"old")
        dest.chmod(0o700)
        zipstub.make_launcher(dest, self.app, interpreter="python.exe")
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o700)
        self.assertEqual(self.run_on_cpython(dest).returncode, 4)
        # The longest name the file system takes: the temporary name beside it must be shorter.
        longest = self.out / ("n" * 251 + ".exe")
        zipstub.make_launcher(longest, self.app, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), sorted([longest.name, "tool.exe"]))

    def test_a_large_file_is_packed_in_bounded_memory(self) -> None:
        big = self.app / "big.bin"
        with open(big, "wb") as file:
            file.truncate(3 << 29)  # 1.5 GiB, a hole where the file system allows one
        if os.stat(big).st_blocks * 512 > 1 << 20:
            self.skipTest("the file system holds no sparse file")
        script = ("import resource, sys, zipstub\n"
                  "zipstub.make_launcher(sys.argv[1], sys.argv[2], interpreter='python.exe')\n"
                  "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
        ran = subprocess.run([sys.executable, "-c", script, str(self.out / "big.exe"),
                              str(self.app)], capture_output=True, text=True, cwd=WORK_DIR)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertLess(int(ran.stdout) * 1024, 256 << 20)
        with zipfile.ZipFile(self.out / "big.exe") as archive:
            self.assertEqual(archive.getinfo("big.bin").file_size, 3 << 29)

    def test_links_are_followed_and_lose_nothing(self) -> None:
        outside = self.dir / "outside"
        (outside / "pkg").mkdir(parents=True)
        (outside / "pkg" / "__init__.py").write_text("WORD = 'linked'\n")
        (outside / "helper.py").write_text("WORD = 'linked file'\n")
        (self.app / "helper.py").unlink()
        os.symlink(outside / "helper.py", self.app / "helper.py")
        os.symlink(outside / "pkg", self.app / "pkg")
        (self.app / "__main__.py").write_text("import helper, pkg\nprint(helper.WORD, pkg.WORD)\n")
        launcher = zipstub.make_launcher(self.out / "app.exe", self.app, interpreter="python.exe")
        with zipfile.ZipFile(launcher) as archive:
            self.assertEqual(archive.namelist(), ["__main__.py", "helper.py", "pkg/__init__.py",
                                                  "sub/data.txt"])
        self.assertEqual(self.run_on_cpython(launcher).stdout, "linked file linked\n")


class NewFunctions(Workspace):
    """launcher_bytes, file objects as destinations, and make_scripts' four kinds of source."""

    def test_bytes_paths_and_file_objects_give_the_same_launcher(self) -> None:
        common = dict(interpreter="python.exe", arguments="-u", arch="win32", trace=True)
        path = zipstub.make_launcher(self.out / "app.exe", self.app, **common)
        data = zipstub.launcher_bytes(self.app, **common)
        self.assertEqual(data, path.read_bytes())
        self.assertTrue(data.startswith(zipstub.stub_bytes(arch="x86", trace=True)))
        seekable = io.BytesIO()
        seekable.write(b"staged before")
        self.assertIs(zipstub.make_launcher(seekable, self.app, **common), seekable)
        self.assertEqual(seekable.getvalue(), b"staged before" + data)

        class Pipe(io.RawIOBase):
            """A write-only stream that cannot seek."""
            def __init__(self) -> None:
                self.data = bytearray()

            def writable(self) -> bool:
                return True

            def write(self, chunk) -> int:
                self.data += chunk
                return len(chunk)

        pipe = Pipe()
        zipstub.make_launcher(pipe, self.app, **common)
        self.assertEqual(bytes(pipe.data), data)

    def test_make_scripts_takes_four_kinds_of_source(self) -> None:
        text = ("[DEFAULT]\nleak = entrymod:main\n[console_scripts]\ntool = entrymod:main\n"
                "[gui_scripts]\ngtool = entrymod:main [extra]\n[other]\nx = y\n")
        (self.dir / "entry_points.txt").write_text(text)
        info = self.dir / "tool-1.0.dist-info"
        info.mkdir()
        (info / "entry_points.txt").write_text(text)
        wheel = self.dir / "tool-1.0-py3-none-any.whl"
        with zipfile.ZipFile(wheel, "w") as archive:
            archive.writestr("tool/__init__.py", "")
            archive.writestr("tool-1.0.dist-info/entry_points.txt", text)
            archive.writestr("tool-1.0.dist-info/METADATA", "Name: tool\n")
        sources = [self.dir / "entry_points.txt", str(info), wheel,
                   iter([("tool", "entrymod:main", False), ("gtool", "entrymod:main", True)])]
        for number, source in enumerate(sources):
            with self.subTest(source=source):
                into = self.dir / f"into{number}"
                into.mkdir()
                written = zipstub.make_scripts(source, into, interpreter="python.exe",
                                               gui_interpreter="pythonw.exe", arch="win_amd64")
                self.assertEqual(written, [into / "tool.exe", into / "gtool.exe"])
                self.assertEqual(sorted(os.listdir(into)), ["gtool.exe", "tool.exe"])
                tool, gtool = (zipstub.inspect_launcher(path) for path in written)
                self.assertEqual((tool.kind, tool.interpreter, tool.entry_point),
                                 ("console-quiet", "python.exe", "entrymod:main"))
                self.assertEqual((gtool.kind, gtool.interpreter, gtool.arch),
                                 ("windowed", "pythonw.exe", "x64"))
                self.assertEqual(self.run_on_cpython(written[0], "x").stdout, "entry ['x']\n")
        made = zipstub_cli("scripts", str(wheel), "--interpreter", "python.exe",
                           "--gui-interpreter", "pythonw.exe", "--into", str(self.out), "--trace")
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        self.assertEqual(zipstub.inspect_launcher(self.out / "tool.exe").kind, "console")

    def test_make_scripts_writes_all_or_nothing(self) -> None:
        (self.out / "a.exe").write_bytes(b"old a")
        entries = [("a", "entrymod:main", False), ("b", "entrymod:main", False),
                   ("c", "entrymod:main", False)]
        (self.out / "c.exe").mkdir()
        with self.assertRaisesRegex(zipstub.ZipstubError, "c.exe' is a folder"):
            zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "c.exe"])
        (self.out / "c.exe").rmdir()
        replace = os.replace
        calls = []

        def failing_third(source, target) -> None:
            calls.append(target)
            if len(calls) == 3:
                raise OSError(13, "Permission denied")
            replace(source, target)

        with mock.patch("zipstub.launchers.os.replace", side_effect=failing_third):
            with self.assertRaisesRegex(zipstub.ZipstubError, "cannot write '.*c.exe'"):
                zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        self.assertEqual(os.listdir(self.out), ["a.exe"])
        self.assertEqual((self.out / "a.exe").read_bytes(), b"old a")


def hand_made(stub: bytes, line: bytes) -> bytes:
    """A launcher of the stub, a shebang line written by hand and a small archive."""
    return stub + line + b"\r\n" + zip_bytes({"__main__.py": "print('hi')\n"})


class Inspect(Workspace):
    """inspect reads back what a launcher holds, splitting the line as the stub splits it."""

    def inspected(self, launcher: Path) -> dict:
        """The JSON object that the command line prints."""
        ran = zipstub_cli("inspect", str(launcher), "--json")
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        return json.loads(ran.stdout)

    def test_made_launchers_are_read_back(self) -> None:
        made = [
            (dict(interpreter=r"<launcher_dir>\python.exe"), "console-quiet", "x64",
             r"<launcher_dir>\python.exe", ""),
            (dict(interpreter="/usr/bin/env python", arguments="-u", trace=True, arch="x86"),
             "console", "x86", "/usr/bin/env python", "-u"),
            (dict(interpreter=r"<launcher_dir>\x y\pythonw.exe", arguments='-c "a b"',
                  windowed=True, arch="win_arm64"),
             "windowed", "arm64", r"<launcher_dir>\x y\pythonw.exe", '-c "a b"'),
            (dict(interpreter=r"C:\Program Files\Py\python.exe", arguments="-E"),
             "console-quiet", "x64", r"C:\Program Files\Py\python.exe", "-E"),
        ]
        for number, (options, kind, arch, interpreter, arguments) in enumerate(made):
            with self.subTest(options=options):
                app = zipstub.make_launcher(self.out / f"app{number}.exe", self.app, **options)
                entry = zipstub.make_entry_point_launcher(self.out / f"ep{number}.exe",
                                                          "entrymod:main", **options)
                for launcher, entry_point, members in (
                        (app, None, ["__main__.py", "helper.py", "sub/data.txt"]),
                        (entry, "entrymod:main", ["__main__.py"])):
                    self.assertEqual(self.inspected(launcher), {
                        "kind": kind, "arch": arch, "stub_matches": True,
                        "stub": zipstub.stub_path(**{k: v for k, v in options.items()
                                                     if k in ("windowed", "arch", "trace")}).name,
                        "interpreter": interpreter, "arguments": arguments,
                        "entry_point": entry_point, "members": members})

    def test_lines_are_split_as_the_stub_splits_them(self) -> None:
        stub = zipstub.stub_bytes()
        lines = [
            ('#!"C:\\Python\\python.exe"-u', "C:\\Python\\python.exe", "-u"),
            ("#! PYTHON.Exe  -u ", "PYTHON.Exe", "-u "),
            ("#!C:\\tools.exe.d\\python.exe", "C:\\tools.exe.d\\python.exe", ""),
            ("#!C:\\my.exe files\\python.exe -u", "C:\\my.exe", "files\\python.exe -u"),
            ('#!"<launcher_dir>\\x y\\python.exe" -u', "<launcher_dir>\\x y\\python.exe", "-u"),
            ('#!<LAUNCHER_DIR>\\"x y\\python.exe" -u', "<LAUNCHER_DIR>\\x y\\python.exe", "-u"),
            ("#!/USR/BIN/ENV   python3   -u", "/USR/BIN/ENV   python3", "-u"),
            ("#!/usr/bin/env python x.exe", "/usr/bin/env python x.exe", ""),
            ("#!C:\\Py\u00a0x.exe\u00a0-u", "C:\\Py\u00a0x.exe", "-u"),
        ]
        for line, interpreter, arguments in lines:
            with self.subTest(line=line):
                info = zipstub.inspect_launcher(hand_made(stub, line.encode()))
                self.assertEqual((info.interpreter, info.arguments), (interpreter, arguments))
                self.assertEqual((info.kind, info.stub_matches), ("console-quiet", True))
        for line, message in (("#!python -u", "command ending in '.exe'"),
                              ("#!/usr/bin/envpython", "whitespace after '/usr/bin/env'"),
                              ('#!"C:\\Python\\python.exe -u', "terminating double-quote"),
                              ('#!python.exe" -u', "without starting quote")):
            with self.subTest(line=line):
                with self.assertRaisesRegex(zipstub.ZipstubError, "is not a launcher: .*"
                                            + message):
                    zipstub.inspect_launcher(hand_made(stub, line.encode()))

    def test_a_changed_stub_is_read_from_its_headers(self) -> None:
        for trace, kind in ((False, "console-quiet"), (True, "console")):
            with self.subTest(trace=trace):
                stub = bytearray(zipstub.stub_bytes(arch="x86", trace=trace))
                stub[-1] ^= 0xFF
                info = zipstub.inspect_launcher(hand_made(bytes(stub), b"#!python.exe"))
                self.assertEqual((info.kind, info.arch, info.stub_matches, info.stub),
                                 (kind, "x86", False, None))
        with self.assertRaisesRegex(zipstub.ZipstubError, "no Windows program"):
            zipstub.inspect_launcher(hand_made(b"not a program", b"#!python.exe"))


@POSIX_ONLY
class Retarget(Workspace):
    """retarget rewrites the shebang line alone, all named launchers or none."""

    def setUp(self) -> None:
        super().setUp()
        self.console = zipstub.make_launcher(self.out / "app.exe", self.app,
                                             interpreter=r"C:\Old\python.exe")
        self.windowed = zipstub.make_entry_point_launcher(
            self.out / "tool.exe", "entrymod:main", interpreter=r"C:\Old\pythonw.exe",
            arguments="-E", windowed=True)
        self.windowed.chmod(0o750)
        (self.out / "notes.txt").write_text("not a launcher\n")
        self.before = {path: path.read_bytes() for path in self.out.iterdir()}

    def test_a_folder_is_retargeted_line_only(self) -> None:
        # Named twice, once in its folder: changed once.
        args = ["retarget", str(self.out), str(self.console), "--interpreter",
                r"<launcher_dir>\python.exe", "--args=-I"]
        dry = zipstub_cli(*args, "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual({path: path.read_bytes() for path in self.out.iterdir()}, self.before)
        ran = zipstub_cli(*args)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        new = "#!<launcher_dir>\\python.exe -I"
        self.assertEqual(ran.stdout.decode().splitlines(), [
            f"retargeted {self.console}: #!C:\\Old\\python.exe -> {new}",
            f"retargeted {self.windowed}: #!C:\\Old\\pythonw.exe -E -> {new}"])
        self.assertEqual(dry.stdout.decode(), ran.stdout.decode().replace("retargeted",
                                                                          "would retarget"))
        self.assertEqual(ran.stderr.decode(),
                         f"zipstub: not a launcher, left alone: '{self.out / 'notes.txt'}'\n")
        for path, old in self.before.items():
            data = path.read_bytes()
            if path.suffix == ".txt":
                self.assertEqual(data, old)
                continue
            stub_end = old.index(b"#!")
            old_end, end = old.index(b"\r\n", stub_end) + 2, data.index(b"\r\n", stub_end) + 2
            self.assertEqual(data[:stub_end], old[:stub_end])
            self.assertEqual(data[stub_end:end], new.encode() + b"\r\n")
            self.assertEqual(data[end:], old[old_end:])
        self.assertEqual(stat.S_IMODE(os.stat(self.windowed).st_mode), 0o750)
        self.assertEqual(zipstub.inspect_launcher(self.windowed).entry_point, "entrymod:main")
        self.assertEqual(self.run_on_cpython(self.console, "x").returncode, 4)
        # Nothing left to change: nothing printed, nothing rewritten.
        again = zipstub_cli(*args)
        self.assertEqual((again.returncode, again.stdout), (0, b""))
        self.assertFalse(zipstub.retarget_launcher(self.console,
                                                   interpreter=r"<launcher_dir>\python.exe",
                                                   arguments="-I"))

    def test_a_named_file_that_is_no_launcher_stops_all(self) -> None:
        ran = zipstub_cli("retarget", str(self.console), str(self.out / "notes.txt"),
                          "--interpreter", "python.exe")
        self.assertEqual(ran.returncode, 2)
        self.assertEqual(ran.stderr.decode().count("\n"), 1)
        self.assertIn("notes.txt' is not a launcher", ran.stderr.decode())
        self.assertEqual({path: path.read_bytes() for path in self.out.iterdir()}, self.before)
        self.assertTrue(zipstub.retarget_launcher(self.console, interpreter="python.exe"))
        self.assertEqual(zipstub.inspect_launcher(self.console).interpreter, "python.exe")


@unittest.skipUnless(os.name == "nt", "needs Windows: the launcher starts the running CPython")
class LaunchersOnWindows(Workspace):
    """On Windows the stubs start this very CPython for Windows, which runs the archive."""

    def test_launchers_start_this_python(self) -> None:
        arches = ["x64", "x86"] + (["arm64"] if platform.machine().upper() == "ARM64" else [])
        env = dict(os.environ, PYTHONPATH=str(self.modules))
        for arch in arches:
            for trace in (False, True):
                with self.subTest(arch=arch, trace=trace):
                    app = zipstub.make_launcher(self.out / f"app-{arch}-{trace}.exe", self.app,
                                                interpreter=sys.executable, arch=arch,
                                                trace=trace)
                    ran = subprocess.run([str(app), "one", "two three"], capture_output=True,
                                         text=True, env=env, timeout=120)
                    self.assertEqual(ran.returncode, 4, ran.stderr)
                    self.assertEqual(ran.stdout.strip(), "app helped ['one', 'two three']")
                    self.assertEqual(ran.stderr, "Started.\n" if trace else "")
                    entry = zipstub.make_entry_point_launcher(
                        self.out / f"entry-{arch}-{trace}.exe", "entrymod:main",
                        interpreter=sys.executable, arch=arch, trace=trace)
                    ran = subprocess.run([str(entry), "a b", "c"], capture_output=True,
                                         text=True, env=env, timeout=120)
                    self.assertEqual(ran.returncode, 5, ran.stderr)
                    self.assertEqual(ran.stdout.strip(), "entry ['a b', 'c']")


@unittest.skipUnless(WINE_RUN, "needs the build's Wine session (WINE_RUN)")
class LaunchersUnderWine(Workspace):
    """The stub starts the probe with exactly the command line its payload implies."""

    def run_under_wine(self, launcher: Path, env_dir: Path, own: bytes = b"") -> dict:
        """The probe's report of a launcher started with the tail 'one "two three"', whose stub
        writes own to standard error before the probe's line there."""
        report = self.dir / "report.txt"
        if report.exists():
            report.unlink()
        env = dict(os.environ, PROBE_REPORT=windows_path(report), PROBE_EXIT="3",
                   WINEPATH=windows_path(env_dir))
        ran = subprocess.run([WINE_RUN, str(launcher), "one", "two three"], env=env,
                             capture_output=True, timeout=120)
        self.assertEqual(ran.returncode, 3, ran.stderr)
        self.assertEqual(ran.stderr, own + b"probe stderr\n")
        lines = report.read_text(encoding="utf-8").splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def test_both_kinds_start_the_probe(self) -> None:
        tail = 'one "two three"'
        for windowed in (False, True):
            probe = "winprobe.exe" if windowed else "probe.exe"
            kind = "w" if windowed else "c"
            folder = self.dir / kind
            for sub in ("Program Files x", "sub dir", "env"):
                (folder / sub).mkdir(parents=True)
                shutil.copy(BIN_DIR / probe, folder / sub / probe)
            shutil.copy(BIN_DIR / probe, folder / probe)
            absolute = windows_path(folder / "Program Files x" / probe)
            here = windows_path(folder)
            common = dict(windowed=windowed, arch=ARCH)
            cases = [
                (zipstub.make_launcher(folder / "absolute.exe", self.app, interpreter=absolute,
                                       arguments='-u "a b"', **common),
                 f'"{absolute}" -u "a b"', f'#!"{absolute}" -u "a b"'),
                (zipstub.make_entry_point_launcher(
                    folder / "entry.exe", "entrymod:main",
                    interpreter=f"<launcher_dir>\\sub dir\\{probe}", arguments="-E", **common),
                 f'"{here}\\sub dir\\{probe}" -E', f'#!<launcher_dir>\\"sub dir\\{probe}" -E'),
            ]
            # A zip application's own "#!" line must not reach the stub.
            pyz = folder / "app.pyz"
            zipapp.create_archive(self.app, pyz, interpreter="/usr/bin/env python3")
            cases.append((zipstub.make_launcher(folder / "pyz.exe", pyz, arguments="-B",
                                                interpreter=f"<launcher_dir>\\{probe}", **common),
                          f'"{here}\\{probe}" -B', f"#!<launcher_dir>\\{probe} -B"))
            made = zipstub_cli("make", str(folder / "cli.exe"), "--from", str(self.app),
                               "--interpreter", f"<launcher_dir>\\{probe}", "--arch", ARCH,
                               *(["--windowed"] if windowed else []))
            self.assertEqual(made.returncode, 0, made.stderr)
            cases.append((folder / "cli.exe", f'"{here}\\{probe}" ',
                          f"#!<launcher_dir>\\{probe}"))
            entry_points = folder / "entry_points.txt"
            section = "gui_scripts" if windowed else "console_scripts"
            entry_points.write_text(f"[{section}]\ntool = entrymod:main\n")
            # Away from the probes: the search looks in the launcher's own folder first.
            (folder / "scripts").mkdir()
            made = zipstub_cli("scripts", str(entry_points), "--interpreter",
                               f"/usr/bin/env {probe[:-4]}", "--gui-interpreter",
                               f"/usr/bin/env {probe[:-4]}", "--args=-I", "--into",
                               str(folder / "scripts"), "--arch", ARCH)
            self.assertEqual(made.returncode, 0, made.stderr)
            cases.append((folder / "scripts" / "tool.exe", f'"{here}\\env\\{probe}" -I',
                          f"#!/usr/bin/env {probe[:-4]} -I"))
            stub = zipstub.stub_bytes(windowed=windowed, arch=ARCH)
            for launcher, head, line in cases:
                with self.subTest(launcher=launcher.name, windowed=windowed):
                    data = launcher.read_bytes()
                    self.assertTrue(data.startswith(stub))
                    self.assertTrue(data[len(stub):].startswith(line.encode() + b"\r\nPK"))
                    report = self.run_under_wine(launcher, folder / "env")
                    self.assertEqual(report.get("command_line"),
                                     f'{head} "{windows_path(launcher)}" {tail}')

    def test_traced_quiet_and_retargeted_console_launchers(self) -> None:
        shutil.copy(BIN_DIR / "probe.exe", self.dir / "probe.exe")
        here = windows_path(self.dir)
        quiet = zipstub.make_launcher(self.dir / "quiet.exe", self.app, arch=ARCH,
                                      interpreter=r"<launcher_dir>\probe.exe")
        traced = zipstub.make_launcher(self.dir / "traced.exe", self.app, arch=ARCH, trace=True,
                                       interpreter=r"<launcher_dir>\probe.exe")
        moved = zipstub.make_launcher(self.dir / "moved.exe", self.app, arch=ARCH,
                                      interpreter=r"C:\gone\python.exe")
        ran = zipstub_cli("retarget", str(moved), "--interpreter", r"<launcher_dir>\probe.exe",
                          "--args=-X")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        for launcher, own, arguments in ((quiet, b"", "  "), (traced, b"Started.\r\n", "  "),
                                            (moved, b"", " -X ")):
            with self.subTest(launcher=launcher.name):
                report = self.run_under_wine(launcher, self.dir, own)
                self.assertEqual(report.get("command_line"),
                                 f'"{here}\\probe.exe"{arguments}"{windows_path(launcher)}" '
                                 f'one "two three"')


if __name__ == "__main__":
    unittest.main(verbosity=2)
