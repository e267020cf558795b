"""Tests of the installed zipstub package: launchers run by CPython and, under Wine, by the stubs.

Run by CTest with the Python of a fresh virtual environment into which the wheel was installed,
and with STUB_ARCH, BIN_DIR (the probes), WINE_RUN, DIST_DIR and WORK_DIR in the environment.
"""

import io
import os
import shutil
import subprocess
import sys
import tempfile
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

APP_MAIN = "import sys\nimport helper\nprint('app', helper.WORD, sys.argv[1:])\nsys.exit(4)\n"
# An end record of an empty archive, as an archive comment can hold one.
EOCD_COPY = b"PK\x05\x06" + bytes(18)
ENTRY_MODULE = "import sys\ndef main():\n    print('entry', sys.argv[1:])\n    return 5\n"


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
        for arch in zipstub.ARCHES:
            for windowed in (False, True):
                name = f"{'winstub' if windowed else 'constub'}-{arch}.exe"
                self.assertEqual(zipstub.stub_bytes(windowed, arch),
                                 (DIST_DIR / "bare" / name).read_bytes(), name)
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], capture_output=True, text=True,
                               cwd=zipstub.stub_path().parent)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK"), 3 * len(zipstub.ARCHES))

    def test_a_changed_stub_is_refused(self) -> None:
        copy = Path(tempfile.mkdtemp(dir=WORK_DIR))
        self.addCleanup(shutil.rmtree, copy)
        shutil.copytree(zipstub.stub_path().parent, copy / "stubs")
        with (copy / "stubs" / "constub-x64.exe").open("ab") as file:
            file.write(b"\0")
        saved = zipstub.STUB_DIR
        zipstub.STUB_DIR = copy / "stubs"
        try:
            with self.assertRaisesRegex(zipstub.ZipstubError, "does not match SHA256SUMS"):
                zipstub.stub_bytes(False, "x64")
        finally:
            zipstub.STUB_DIR = saved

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
            stub = zipstub.stub_bytes(windowed, ARCH)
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
        with mock.patch("zipstub.os.replace", side_effect=OSError("disk full")):
            with self.assertRaisesRegex(OSError, "disk full"):
                zipstub.make_entry_point_launcher(dest, "entrymod:main", interpreter="a.exe")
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
                self.check_archive(self.out / name, zipstub.stub_bytes(False, ARCH))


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
            (["--interpreter", r'C:\Py"thon\python.exe'], app, "holds a double quote"),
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
             "not of the form module:function"),
            (["--interpreter", "python.exe"], ["--entry-point", "entrymod:"],
             "not of the form module:function"),
            (["--interpreter", "python.exe"], ["--entry-point", "1mod:main"],
             "not of the form module:function"),
            (["--interpreter", "python.exe", "--arch", "arm"], app, "invalid choice: 'arm'"),
        ]
        for options, what, message in cases:
            with self.subTest(message=message, options=options):
                self.refused(["make", dest, *what, *options], message)
        self.refused(["make", str(self.dir / "nowhere" / "x.exe"), *app, "--interpreter",
                      "python.exe"], "does not exist")
        self.refused(["make", str(self.app / "x.exe"), *app, "--interpreter", "python.exe"],
                     "inside the source folder")
        for entry_points, message in (("entry_points.txt", "'bad/name' cannot name"),
                                      ("bad_target.txt", "not of the form module:function"),
                                      ("missing.txt", "cannot read")):
            with self.subTest(message=message):
                self.refused(["scripts", str(self.dir / entry_points), "--interpreter",
                              "python.exe", "--into", str(self.out)], message)
        self.refused(["scripts", str(self.dir / "bad_target.txt"), "--interpreter", "python.exe",
                      "--into", str(self.dir / "nowhere")], "does not exist")
        self.refused(["make", dest, *app], "required: --interpreter")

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
             "not of the form module:function"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments="x\ny"), "holds a LF"),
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


@unittest.skipUnless(WINE_RUN, "needs the build's Wine session (WINE_RUN)")
class LaunchersUnderWine(Workspace):
    """The stub starts the probe with exactly the command line its payload implies."""

    def run_under_wine(self, launcher: Path, env_dir: Path) -> dict:
        """The probe's report of a launcher started with the tail 'one "two three"'."""
        report = self.dir / "report.txt"
        if report.exists():
            report.unlink()
        env = dict(os.environ, PROBE_REPORT=windows_path(report), PROBE_EXIT="3",
                   WINEPATH=windows_path(env_dir))
        ran = subprocess.run([WINE_RUN, str(launcher), "one", "two three"], env=env,
                             capture_output=True, timeout=120)
        self.assertEqual(ran.returncode, 3, ran.stderr)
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
            stub = zipstub.stub_bytes(windowed, ARCH)
            for launcher, head, line in cases:
                with self.subTest(launcher=launcher.name, windowed=windowed):
                    data = launcher.read_bytes()
                    self.assertTrue(data.startswith(stub))
                    self.assertTrue(data[len(stub):].startswith(line.encode() + b"\r\nPK"))
                    report = self.run_under_wine(launcher, folder / "env")
                    self.assertEqual(report.get("command_line"),
                                     f'{head} "{windows_path(launcher)}" {tail}')


if __name__ == "__main__":
    unittest.main(verbosity=2)
