"""The mutation campaign: each mutant of tests/mutants.txt in a copy of the tree, judged by the suite.

Every mutant is one exact text of a file of launcher/ or zipstub/ replaced by another. The
campaign keeps several copies of the tree side by side under BUILD (each with its x86-64 build
folder and its own Wine prefix and display) and hands the mutants out to them: apply, rebuild the
stubs, the test programs and the wheel, run the tests, restore. A mutant of launcher/ is judged by
the x86-64 suite (without the reproducibility and benchmark tests, stopping at the first failure),
a mutant of zipstub/ by the packer's tests alone; before its first mutant of either kind a copy
runs the same tests unchanged, which must pass. A kill is a failure that repeats: the failed test
must fail again when run alone (Wine now and then refuses a process creation under load, and
such a failure is no verdict on a mutant), and three rounds of a failure that passed alone are
no verdict. A run past the time limit (2.5 times the unchanged run, or ctest's own limit of one
test) is a hang only when the unmutated copy, rebuilt, runs the same tests within the limit;
otherwise it is no verdict too. The work tree is only read.
tests/MUTANTS.md gets every mutant's outcome, the first test that failed, the score, and the
reason the table gives for each survivor.

MUTANTS=a,b (or --select) reruns some; the other rows of the report are kept from its last run.
"""

import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "tests" / "mutants.txt"
REPORT = ROOT / "tests" / "MUTANTS.md"
KEYS = ("mutant", "file", "find", "replace", "fault", "survives", "closed")
# Left out of every run: they rebuild the whole tree, measure time, or run the same test programs
# again from the test kit, or test this runner, and no mutant changes that.
EXCLUDED_TESTS = "^(reproducible_build|bench_short|testkit_under_wine|mutants_runner)$"
# What judges a mutant, by the folder of its file: the x86-64 suite, or the packer's tests alone
# (ctest adds their fixtures: the Wine session and the wheel's virtual environment).
SELECTIONS = {"suite": ["-E", EXCLUDED_TESTS], "packer": ["-R", "^zipstub_tests$"]}
# The least time limit of a mutant's run, whatever the unchanged run took.
LEAST_LIMITS = {"suite": 300.0, "packer": 120.0}
RESULTS_HEADING = "## Every mutant"
# The mutants an outside audit wrote, reported as a part of their own: their names begin so.
AUDIT_PREFIX = "h-"


class Mutant:
    """One row of the table: where, what, into what, and why a survivor may survive."""

    def __init__(self, fields: Dict[str, str], line: int) -> None:
        self.name = fields.get("mutant", "")
        self.file = fields.get("file", "")
        self.find = fields.get("find", "")
        self.replace = fields.get("replace", "")
        self.fault = fields.get("fault", "")
        self.survives = fields.get("survives", "")
        self.closed = fields.get("closed", "")
        self.line = line


class Outcome:
    """What one run of the suite made of a mutant."""

    def __init__(self, result: str, failure: str = "", seconds: float = 0.0) -> None:
        self.result = result  # killed, survived, no verdict, does not build, does not apply, not run
        self.failure = failure
        self.seconds = seconds


def fail(message: str) -> None:
    """Ends the campaign with one line on standard error."""
    print(f"mutants: {message}", file=sys.stderr)
    sys.exit(2)


def read_table(path: Path) -> List[Mutant]:
    """The mutants of the table, checked for complete and unique entries."""
    mutants: List[Mutant] = []
    fields: Dict[str, str] = {}
    start = 0

    def close() -> None:
        if not fields:
            return
        for key in ("mutant", "file", "find", "fault"):
            if not fields.get(key):
                fail(f"{path.name}:{start}: the entry has no '{key}'")
        if "replace" not in fields:
            fail(f"{path.name}:{start}: the entry has no 'replace'")
        mutants.append(Mutant(dict(fields), start))
        fields.clear()

    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if raw.startswith("#"):
            continue
        if not raw.strip():
            close()
            continue
        key, colon, value = raw.partition(":")
        if not colon or key not in KEYS:
            fail(f"{path.name}:{number}: expected 'key: value' with a key of {', '.join(KEYS)}")
        if key in fields:
            fail(f"{path.name}:{number}: '{key}' given twice in one entry")
        if not fields:
            start = number
        fields[key] = value[1:] if value.startswith(" ") else value
    close()
    names = [m.name for m in mutants]
    for name in names:
        if names.count(name) > 1:
            fail(f"{path.name}: the mutant name '{name}' is used twice")
    return mutants


def kind_of(mutant: Mutant) -> str:
    """Which tests judge the mutant: the packer's alone for zipstub/, else the suite."""
    return "packer" if mutant.file.startswith("zipstub/") else "suite"


def occurrences(text: str, part: str) -> int:
    """How often part occurs in text, overlapping occurrences counted."""
    count, at = 0, text.find(part)
    while at >= 0:
        count, at = count + 1, text.find(part, at + 1)
    return count


def applicable(mutant: Mutant, sources: Dict[str, str]) -> str:
    """Empty when the mutant's text occurs exactly once in its file; else why not."""
    if mutant.file not in sources:
        return f"{mutant.file} is not a file of the tree"
    count = occurrences(sources[mutant.file], mutant.find)
    if count != 1:
        return f"its text occurs {count} times in {mutant.file}, not once"
    if mutant.find == mutant.replace:
        return "its replacement is the text itself"
    return ""


def tree_files() -> List[str]:
    """The files of the work tree that a copy gets: tracked or new, never ignored ones."""
    top = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True, check=False).stdout.strip()
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True, check=False)
    if top and Path(top).resolve() == ROOT and listed.returncode == 0:
        names = [n for n in listed.stdout.decode("utf-8").split("\0") if n]
        return sorted(n for n in names if (ROOT / n).is_file())
    skipped = {"build", "dist", ".git"}
    return sorted(str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                  if p.is_file() and p.relative_to(ROOT).parts[0] not in skipped
                  and "__pycache__" not in p.parts)


def sync_file(source: Path, target: Path) -> None:
    """Copies source to target unless target already holds the same bytes (keeping its time)."""
    data = source.read_bytes()
    if target.is_file() and target.read_bytes() == data:
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    shutil.copymode(source, target)


class Worker:
    """One copy of the tree with its build folder, Wine prefix and display."""

    def __init__(self, base: Path, index: int, jobs: int, log) -> None:
        self.root = base / f"w{index}"
        self.src = self.root / "src"
        self.build = self.root / "x64"  # the prefix is the folder's sibling, root/wineprefix-x64
        self.jobs = jobs
        self.log = log
        self.name = f"w{index}"

    def prepare(self, files: List[str]) -> None:
        """Makes the copy equal to the work tree, with the other architectures' bare stubs."""
        for name in files:
            sync_file(ROOT / name, self.src / name)
        # The wheel carries every architecture's stubs; this build makes the x86-64 ones.
        for stub in sorted((ROOT / "dist" / "bare").glob("*.exe")):
            if not stub.name.endswith("-x64.exe"):
                sync_file(stub, self.src / "dist" / "bare" / stub.name)
        if not (self.build / "CMakeCache.txt").is_file():
            self.command(["cmake", "-S", str(self.src), "-B", str(self.build),
                          f"-DCMAKE_TOOLCHAIN_FILE={self.src}/cmake/mingw-x86_64.cmake",
                          "-DCMAKE_BUILD_TYPE=MinSizeRel"], "configure")

    def command(self, argv: List[str], what: str, timeout: Optional[float] = None) -> bool:
        """Runs argv into the worker's log; false when it fails."""
        with open(self.root / "last.log", "w", encoding="utf-8") as out:
            done = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, timeout=timeout,
                                  check=False)
        if done.returncode != 0:
            self.log(f"{self.name}: {what} failed (see {self.root / 'last.log'})")
        return done.returncode == 0

    def build_all(self) -> bool:
        """Rebuilds the stubs, the test programs, the wheel and the sums of the copy."""
        with open(self.root / "build.log", "w", encoding="utf-8") as out:
            for argv in (["cmake", "--build", str(self.build), "-j", str(self.jobs)],
                         ["/usr/bin/python3", str(self.src / "tools" / "build-wheel.py")],
                         ["sh", str(self.src / "tools" / "write-sums"), str(self.src / "dist")]):
                if subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT,
                                  check=False).returncode != 0:
                    return False
        return True

    def run_suite(self, timeout: float, kind: str = "suite", only: str = "",
                  log_name: str = "") -> Tuple[bool, str, str, bool]:
        """Runs the tests of kind (or the one test only) to the first failure.

        Returns (passed, failure, test, timed out); the test is the failed one, to be run again
        alone, empty for a run that did not end.
        """
        # A crashing program would wait for Wine's debugger, which may never end: without it the
        # crash ends the program at once, with its exception code.
        overrides = ";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES"), "winedbg.exe=d"]))
        env = dict(os.environ, GTEST_FAIL_FAST="1", WINEDLLOVERRIDES=overrides)
        log_path = self.root / (log_name or ("confirm.log" if only else "suite.log"))
        selection = ["-R", f"^{re.escape(only)}$"] if only else SELECTIONS[kind]
        with open(log_path, "w", encoding="utf-8") as out:
            suite = subprocess.Popen(
                ["ctest", "--test-dir", str(self.build), *selection, "--output-on-failure",
                 "--stop-on-failure"],
                stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
            try:
                suite.wait(timeout=timeout)
                timed_out = False
            except subprocess.TimeoutExpired:
                os.killpg(suite.pid, signal.SIGKILL)
                suite.wait()
                timed_out = True
        self.stop_session()
        text = log_path.read_text(encoding="utf-8", errors="replace")
        if timed_out:
            running = re.findall(r"^\s+Start\s+\d+: (\S+)", text, re.M)
            test = running[-1] if running else "the suite"
            return False, f"{test}: no end after {timeout:.0f} s", "", True
        if suite.returncode == 0:
            return True, "", "", False
        failure, test, status = first_failure(text)
        # A test that ctest ended at its own time limit is a run past a limit too, to be judged
        # against the unmutated copy: on a busy machine the unmutated test may not end either.
        if status == "Timeout":
            return False, f"{failure} (ctest's time limit)", test, True
        return False, failure, test, False

    def judge(self, timeout: float, kind: str = "suite",
              control: Optional[Callable[[], Tuple[bool, float]]] = None) -> Tuple[str, str]:
        """The verdict of the tests of kind on the copy: survived, killed or no verdict.

        A failure counts once it repeats: its test (or, where none is named, the whole run)
        fails again alone. A run past the time limit counts only when control, the unmutated
        copy's run of the same tests, ends within it (it returns that and its seconds); without
        a control (the unchanged copy itself) it is no verdict.
        """
        for _ in range(3):
            passed, failure, test, timed_out = self.run_suite(timeout, kind)
            if passed:
                return "survived", ""
            if not timed_out:
                again = self.run_suite(timeout, kind, only=test, log_name="confirm.log")
                if not again[0] and not again[3]:
                    return "killed", failure
                if not again[3]:
                    # Wine now and then refuses a process creation under load.
                    self.log(f"{self.name}: {failure} failed once, then passed alone; "
                             "the tests run again")
                    continue
                failure = f"{failure}, then alone: {again[1]}"
            if control is None:
                return "no verdict", f"{failure} (the unchanged copy)"
            ended, seconds = control()
            if ended:
                return "killed", f"{failure} (the unmutated copy ends in {seconds:.0f} s)"
            return "no verdict", f"{failure} (the unmutated copy does not end in time either)"
        return "no verdict", f"{failure} (it failed in the run and passed alone, three times)"

    def stop_session(self) -> None:
        """Stops the copy's displays and Wine servers, which a stopped run leaves behind: one
        session for each state folder (build/wine, build/wine-NAME with its prefix)."""
        for state in sorted(self.build.glob("wine*")):
            if state.is_dir():  # beside the sessions' wine-run scripts
                prefix = self.root / ("wineprefix-x64" + state.name[len("wine"):])
                subprocess.run(["sh", str(self.src / "tests" / "wine-session"), "stop",
                                str(state), str(prefix)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


TEST_LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\**\s*(.+?)\s+[\d.]+ sec$", re.M)
CASE_LINE = re.compile(r"^\[  FAILED  \] (\S+)|^(?:FAIL|ERROR): (.+)$", re.M)


def first_failure(text: str) -> Tuple[str, str, str]:
    """The first failed test of a ctest log with the first failed case inside it, its name and
    its status (Failed, Timeout, an exception)."""
    for match in TEST_LINE.finditer(text):
        status = match.group(2).strip("* ")
        if status == "Passed":
            continue
        test = match.group(1)
        output = re.split(r"^\s+Start\s+\d+: ", text[match.end():], maxsplit=1, flags=re.M)[0]
        case = CASE_LINE.search(output)
        if case:
            return f"{test}: {case.group(1) or case.group(2).strip()}", test, status
        # A program that ended in the middle of a case (the stub's fatal exit in a unit test).
        running = re.findall(r"^\[ RUN      \] (\S+)", output, re.M)
        if running:
            return f"{test}: {running[-1]} ({status}: the program ended)", test, status
        return f"{test} ({status})", test, status
    return "the suite failed; no failed test in its log", "", ""


def mutant_limit(kind: str, baseline: float, cap: float) -> float:
    """The time limit of a mutant's run of kind, from the unchanged copy's run of baseline s."""
    # A mutant's run may take well past the unchanged one before it is a hang: a survivor runs
    # every test, on a machine that may have grown busier since.
    return min(cap, max(LEAST_LIMITS[kind], 2.5 * baseline))


def apply(worker: Worker, mutant: Mutant, original: str) -> None:
    """Writes the mutant's file into the worker's copy."""
    at = original.index(mutant.find)
    text = original[:at] + mutant.replace + original[at + len(mutant.find):]
    (worker.src / mutant.file).write_text(text, encoding="utf-8")


def restore(worker: Worker, mutant: Mutant, original: str) -> None:
    """Writes the file back as the work tree has it."""
    (worker.src / mutant.file).write_text(original, encoding="utf-8")


def campaign(mutants: List[Mutant], sources: Dict[str, str], workers: List[Worker],
             suite_timeout: float, log) -> Dict[str, Outcome]:
    """Runs the mutants on the workers; every copy first passes the suite unchanged."""
    work: "queue.Queue[Mutant]" = queue.Queue()
    for mutant in mutants:
        work.put(mutant)
    outcomes: Dict[str, Outcome] = {}
    broken: List[str] = []
    files = tree_files()
    total = len(mutants)
    done_lock = threading.Lock()

    def serve(worker: Worker) -> None:
        try:
            worker.prepare(files)
            if not worker.build_all():
                broken.append(f"{worker.name}: the unchanged tree does not build "
                              f"(see {worker.root / 'build.log'})")
                return
            limits: Dict[str, float] = {}
            # Whether the copy's build is of the unchanged tree: restoring a file does not
            # rebuild, so after a mutant the stubs and the wheel are still the mutant's.
            clean = [True]

            def limit_for(kind: str) -> float:
                """The time limit of a mutant's run of kind, from the unchanged copy's run."""
                if kind not in limits:
                    if not clean[0]:
                        if not worker.build_all():
                            broken.append(f"{worker.name}: the unchanged tree does not build "
                                          f"(see {worker.root / 'build.log'})")
                            return 0.0
                        clean[0] = True
                    begin = time.monotonic()
                    verdict, failure = worker.judge(suite_timeout, kind)
                    if verdict != "survived":
                        broken.append(f"{worker.name}: the unchanged tree fails the {kind} tests: "
                                      f"{failure} (see {worker.root / 'suite.log'})")
                        return 0.0
                    baseline = time.monotonic() - begin
                    log(f"{worker.name}: the unchanged tree passes the {kind} tests "
                        f"({baseline:.0f} s)")
                    limits[kind] = mutant_limit(kind, baseline, suite_timeout)
                return limits[kind]

            while not broken:
                try:
                    mutant = work.get_nowait()
                except queue.Empty:
                    return
                kind = kind_of(mutant)
                limit = limit_for(kind)
                if broken:
                    work.put(mutant)
                    return
                original = sources[mutant.file]

                def control() -> Tuple[bool, float]:
                    """The unmutated copy, rebuilt, runs the same tests: whether it ends in time."""
                    restore(worker, mutant, original)
                    if not worker.build_all():
                        return False, 0.0
                    clean[0] = True
                    begin = time.monotonic()
                    timed_out = worker.run_suite(limit, kind, log_name="control.log")[3]
                    return not timed_out, time.monotonic() - begin

                apply(worker, mutant, original)
                clean[0] = False
                begin = time.monotonic()
                try:
                    for log_name in ("suite.log", "confirm.log", "control.log"):
                        (worker.root / log_name).unlink(missing_ok=True)
                    if not worker.build_all():
                        outcome = Outcome("does not build",
                                          f"see logs/{mutant.name}.build.log")
                    else:
                        verdict, failure = worker.judge(limit, kind, control)
                        outcome = Outcome(verdict, failure)
                finally:
                    restore(worker, mutant, original)
                outcome.seconds = time.monotonic() - begin
                with done_lock:
                    outcomes[mutant.name] = outcome
                    done = len(outcomes)
                keep = worker.root.parent / "logs"
                keep.mkdir(exist_ok=True)
                for log_name in ("build.log", "suite.log", "confirm.log", "control.log"):
                    if (worker.root / log_name).is_file():
                        shutil.copyfile(worker.root / log_name,
                                        keep / f"{mutant.name}.{log_name}")
                detail = f" ({outcome.failure})" if outcome.failure else ""
                log(f"[{done}/{total}] {mutant.name}: {outcome.result}{detail}, "
                    f"{outcome.seconds:.0f} s")
        except Exception as error:  # a worker's own fault must not pass for a verdict
            broken.append(f"{worker.name}: {error!r}")

    threads = [threading.Thread(target=serve, args=(w,)) for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if broken:
        for line in broken:
            print(f"mutants: {line}", file=sys.stderr)
        fail("no verdict: a copy of the tree is not sound (above)")
    return outcomes


def cell(text: str) -> str:
    """Text fit for one cell of a table row."""
    return text.replace("|", "\\|").replace("\n", " ")


def read_report_rows(path: Path) -> Dict[str, Outcome]:
    """The outcomes of the last report, by mutant name."""
    rows: Dict[str, Outcome] = {}
    if not path.is_file():
        return rows
    for line in path.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) == 5 and cells[0].startswith("`") and cells[0].endswith("`"):
            rows[cells[0].strip("`")] = Outcome(cells[3], cells[4].replace("\\|", "|"))
    return rows


def reason_kind(mutant: Mutant) -> str:
    """"equivalent" or "wine" from the table's reason for a survivor, or empty."""
    kind = mutant.survives.partition(":")[0].strip()
    return kind if kind in ("equivalent", "wine") else ""


def part_score(mutants: List[Mutant], outcomes: Dict[str, Outcome], part: str = "",
               prefix: str = "") -> str:
    """Killed among the judged mutants (of the files under part, of the names beginning with
    prefix) that can change behaviour."""
    killed = changing = 0
    for mutant in mutants:
        if not mutant.file.startswith(part) or not mutant.name.startswith(prefix):
            continue
        result = outcomes.get(mutant.name, Outcome("not run")).result
        if result == "killed" or (result == "survived" and reason_kind(mutant) != "equivalent"):
            changing += 1
            killed += result == "killed"
    return f"{killed} of {changing}, {100.0 * killed / changing:.1f} %" if changing \
        else "none judged"


def earlier_runs(path: Path) -> List[str]:
    """The run lines of the last report, for a rerun of some mutants to keep."""
    if not path.is_file():
        return []
    return ["Earlier run: " + line.partition(": ")[2].rstrip()
            for line in path.read_text(encoding="utf-8").splitlines()
            if line.startswith(("Last run: ", "Earlier run: "))]


def write_report(path: Path, mutants: List[Mutant], outcomes: Dict[str, Outcome],
                 run_lines: List[str]) -> List[str]:
    """Writes the report; returns the names of the survivors without a reason."""
    counts = {k: 0 for k in ("killed", "survived", "no verdict", "does not build",
                             "does not apply", "not run")}
    unexplained, equivalent, wine = [], 0, 0
    for mutant in mutants:
        outcome = outcomes.get(mutant.name, Outcome("not run"))
        counts[outcome.result] = counts.get(outcome.result, 0) + 1
        if outcome.result == "survived":
            kind = reason_kind(mutant)
            equivalent += kind == "equivalent"
            wine += kind == "wine"
            if not kind:
                unexplained.append(mutant.name)
    score = part_score(mutants, outcomes)
    parts = sorted({m.file.partition("/")[0] + "/" for m in mutants})
    files = sorted({m.file for m in mutants})
    lines = [
        "# Mutation campaign: figures of the last run",
        "",
        "`make mutants` (`tests/mutants.py`) applies each mutant of `tests/mutants.txt` to a copy",
        "of the tree, rebuilds the x86-64 stubs, test programs and wheel there and runs the x86-64",
        "suite without the reproducibility and benchmark tests, up to its first failure (for a",
        "mutant of `zipstub/`, the packer's tests alone). A kill is a failure that repeats: a",
        "mutant is killed when a test fails and fails again when run alone, and three rounds of",
        "a failure that then passed alone are no verdict; a run past the time limit (2.5 times",
        "the unchanged run, or ctest's own limit of one test) is a kill only when the unmutated",
        "copy, rebuilt, runs the same tests within the limit, and no verdict otherwise. Each",
        "copy rebuilds its unchanged tree before it runs a baseline. A mutant survives when all",
        "its tests pass (logs in",
        "`build/mutants/logs/`); every survivor",
        "carries its reason from the table: equivalent (it cannot change behaviour, with the",
        "evidence), or Wine cannot show it (the Windows behaviour, and what a Windows run would",
        "check). The score counts the killed mutants among those that can change behaviour.",
        "",
        *[line + "  " if i < len(run_lines) - 1 else line for i, line in enumerate(run_lines)],
        "",
        "| | mutants |",
        "|---|---|",
        f"| in the table | {len(mutants)} |",
        f"| killed | {counts['killed']} |",
        f"| survived | {counts['survived']} |",
        f"| of them equivalent | {equivalent} |",
        f"| of them Wine cannot show | {wine} |",
        f"| of them without a reason (a gap) | {len(unexplained)} |",
    ]
    for result in ("no verdict", "does not build", "does not apply", "not run"):
        if counts[result]:
            lines.append(f"| {result} | {counts[result]} |")
    lines += [
        f"| **score over the mutants that can change behaviour** | **{score}** |",
    ]
    if len(parts) > 1:
        lines += [f"| score of `{part}` | {part_score(mutants, outcomes, part)} |"
                  for part in parts]
    audit = [m for m in mutants if m.name.startswith(AUDIT_PREFIX)]
    if audit:
        audit_counts = {k: sum(outcomes.get(m.name, Outcome("not run")).result == k
                               for m in audit)
                        for k in ("killed", "survived", "no verdict", "does not build",
                                  "does not apply", "not run")}
        lines += [
            "",
            f"## The outside audit's mutants (`{AUDIT_PREFIX}`)",
            "",
            f"Written by an auditor who read none of the other entries; {len(audit)} in the "
            "table, " + ", ".join(f"{n} {k}" for k, n in audit_counts.items() if n) + ".",
            "",
            "| part | score over the mutants that can change behaviour |",
            "|---|---|",
            f"| all | {part_score(mutants, outcomes, prefix=AUDIT_PREFIX)} |",
            *[f"| `{part}` | {part_score(mutants, outcomes, part, AUDIT_PREFIX)} |"
              for part in parts],
        ]
    lines += [
        "",
        "Files: " + ", ".join(f"`{f}` {sum(m.file == f for m in mutants)}" for f in files) + ".",
        "",
        RESULTS_HEADING,
        "",
        "| mutant | file | fault | result | first failure |",
        "|---|---|---|---|---|",
    ]
    for mutant in mutants:
        outcome = outcomes.get(mutant.name, Outcome("not run"))
        lines.append(f"| `{mutant.name}` | `{mutant.file}` | {cell(mutant.fault)} | "
                     f"{outcome.result} | {cell(outcome.failure)} |")
    lines += ["", "## The survivors and their reasons", ""]
    survivors = [m for m in mutants if outcomes.get(m.name, Outcome("")).result == "survived"]
    for mutant in survivors:
        reason = mutant.survives or "gap: no reason in tests/mutants.txt"
        lines.append(f"- `{mutant.name}` (`{mutant.file}`: `{cell(mutant.find)}` into "
                     f"`{cell(mutant.replace)}`): {reason}")
    if not survivors:
        lines.append("None.")
    closed = [m for m in mutants if m.closed]
    if closed:
        lines += ["", "## Gaps the campaign found, and the tests that close them", "",
                  "These survived an earlier run; the test named closes the gap, and the table "
                  "above shows the rerun.", ""]
        for mutant in closed:
            outcome = outcomes.get(mutant.name, Outcome("not run"))
            lines.append(f"- `{mutant.name}` ({outcome.result}): {mutant.closed}")
    stale = [m for m in mutants if m.survives and
             outcomes.get(m.name, Outcome("")).result == "killed"]
    if stale:
        lines += ["", "Killed although the table gives a reason for surviving (the reason is stale): " +
                  ", ".join(f"`{m.name}`" for m in stale) + "."]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return unexplained


def main() -> None:
    """Parses the options, runs the campaign and writes the report."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "mutants",
                        help="folder of the copies (default build/mutants)")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("MUTANT_JOBS", "10")),
                        help="copies run side by side (MUTANT_JOBS, default 10)")
    parser.add_argument("--select", default=os.environ.get("MUTANTS", ""),
                        help="comma-separated mutant names to run (MUTANTS); default all")
    parser.add_argument("--timeout", type=float, default=3600.0,
                        help="seconds one run of the suite may take at most (default 3600; a "
                             "mutant's run gets 2.5 times the unchanged one, 300 at least)")
    options = parser.parse_args()

    mutants = read_table(TABLE)
    sources: Dict[str, str] = {}
    for name in sorted({m.file for m in mutants}):
        if (ROOT / name).is_file():
            sources[name] = (ROOT / name).read_text(encoding="utf-8")
    chosen = mutants
    if options.select.strip():
        wanted = [n.strip() for n in options.select.split(",") if n.strip()]
        unknown = [n for n in wanted if n not in {m.name for m in mutants}]
        if unknown:
            fail(f"no such mutant in {TABLE.name}: {', '.join(unknown)}")
        chosen = [m for m in mutants if m.name in wanted]

    outcomes = {k: v for k, v in read_report_rows(REPORT).items()} if chosen is not mutants else {}
    refused = []
    for mutant in chosen:
        why = applicable(mutant, sources)
        if why:
            refused.append(mutant)
            outcomes[mutant.name] = Outcome("does not apply", why)
            print(f"mutants: REFUSED {mutant.name} ({TABLE.name}:{mutant.line}): {why}",
                  file=sys.stderr)
    runnable = [m for m in chosen if m not in refused]
    if not runnable:
        fail("no mutant to run")

    lock = threading.Lock()

    def log(line: str) -> None:
        with lock:
            print(line, flush=True)

    jobs = max(1, min(options.jobs, len(runnable)))
    build_jobs = max(2, (os.cpu_count() or 2) // jobs)
    options.build.mkdir(parents=True, exist_ok=True)
    workers = [Worker(options.build.resolve(), i, build_jobs, log) for i in range(1, jobs + 1)]
    log(f"{len(runnable)} mutants on {jobs} copies of the tree under {options.build}")
    # The tree as the copies take it, before anything in the work tree can change.
    head = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                          capture_output=True, text=True, check=False).stdout.strip() or "unknown"
    begin = time.monotonic()
    outcomes.update(campaign(runnable, sources, workers, options.timeout, log))
    minutes = (time.monotonic() - begin) / 60

    which = "every mutant" if chosen is mutants else "the mutants " + ", ".join(
        f"`{m.name}`" for m in runnable) + " (the other rows are from the run before)"
    run_line = (f"Last run: {time.strftime('%Y-%m-%d')}, tree `{head}`, {which}, on {jobs} copies "
                f"side by side, {minutes:.0f} minutes.")
    run_lines = [run_line] + (earlier_runs(REPORT) if chosen is not mutants else [])
    unexplained = write_report(REPORT, mutants, outcomes, run_lines)
    killed = sum(outcomes[m.name].result == "killed" for m in runnable)
    log(f"{killed} of {len(runnable)} mutants killed in {minutes:.0f} minutes; report {REPORT}")
    status = 0
    if unexplained:
        print("mutants: survivors without a reason in the table: " + ", ".join(unexplained),
              file=sys.stderr)
        status = 1
    undecided = [m.name for m in runnable if outcomes[m.name].result == "no verdict"]
    if undecided:
        print("mutants: no verdict (run them again): " + ", ".join(undecided), file=sys.stderr)
        status = 1
    if refused:
        print("mutants: REFUSED (their text no longer applies): " +
              ", ".join(m.name for m in refused), file=sys.stderr)
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
