"""Tests of the mutation campaign's runner (tests/mutants.py) on copies whose builds and suites
are stand-ins: a build takes the copy's sources as they are, and a suite passes only where the
build it runs on holds no mutant of the files it judges."""

import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mutants  # noqa: E402  (the runner is a script beside this file)

SOURCES = {"launcher/a.cpp": "int a = 1;\nint b = 2;\n", "zipstub/b.py": "A = 1\nB = 2\n"}


def entry(name: str, file: str, find: str, replace: str) -> mutants.Mutant:
    """A row of the table."""
    return mutants.Mutant({"mutant": name, "file": file, "find": find, "replace": replace,
                           "fault": "f"}, 0)


class StandInWorker(mutants.Worker):
    """A copy whose build snapshots its sources and whose tests read that snapshot."""

    def __init__(self, base: Path, hangs: Optional[Dict[str, bool]] = None) -> None:
        base.mkdir(parents=True, exist_ok=True)
        super().__init__(base, 1, 1, lambda line: None)
        self.built: Dict[str, str] = {}
        self.runs: List[str] = []  # "kind:clean" or "kind:mutated" for every run
        self.hangs = hangs or {}  # for a kind, whether a mutated build hangs (else it fails)
        self.control_hangs = False

    def prepare(self, files: List[str]) -> None:
        for name, text in SOURCES.items():
            (self.src / name).parent.mkdir(parents=True, exist_ok=True)
            (self.src / name).write_text(text, encoding="utf-8")

    def build_all(self) -> bool:
        self.built = {name: (self.src / name).read_text(encoding="utf-8") for name in SOURCES}
        return True

    def run_suite(self, timeout, kind="suite", only="", log_name=""):
        # Either kind's tests fail on a mutant of either part: the wheel carries the stubs, and
        # the suite runs the packer's tests too.
        clean = self.built == SOURCES
        self.runs.append(f"{kind}:{'clean' if clean else 'mutated'}")
        if clean and not (self.control_hangs and log_name == "control.log"):
            return True, "", "", False
        if self.hangs.get(kind) or log_name == "control.log":
            return False, "t: no end", "", True
        return False, "t: failed", "t", False

    def stop_session(self) -> None:
        pass


class Campaign(unittest.TestCase):
    def run_campaign(self, table: List[mutants.Mutant], worker: StandInWorker):
        """The outcomes of the table on the one stand-in copy."""
        return mutants.campaign(table, dict(SOURCES), [worker], 900.0, lambda line: None)

    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.base = Path(self.folder.name)
        self.original_tree_files = mutants.tree_files
        mutants.tree_files = lambda: list(SOURCES)
        self.addCleanup(setattr, mutants, "tree_files", self.original_tree_files)

    def test_each_baseline_runs_on_the_unchanged_build_when_kinds_alternate(self):
        table = [entry("l1", "launcher/a.cpp", "1", "3"), entry("z1", "zipstub/b.py", "1", "3"),
                 entry("l2", "launcher/a.cpp", "2", "4"), entry("z2", "zipstub/b.py", "2", "4")]
        worker = StandInWorker(self.base)
        try:
            outcomes = self.run_campaign(table, worker)
        except SystemExit:
            self.fail(f"the campaign ended without a report; runs: {worker.runs}")
        self.assertEqual({name: o.result for name, o in outcomes.items()},
                         dict.fromkeys(("l1", "z1", "l2", "z2"), "killed"))
        # One baseline of each kind, each on a clean build; every mutant's run on its mutant.
        self.assertEqual(worker.runs, ["suite:clean", "suite:mutated", "suite:mutated",
                                       "packer:clean", "packer:mutated", "packer:mutated",
                                       "suite:mutated", "suite:mutated",
                                       "packer:mutated", "packer:mutated"])
        self.assertEqual({name: (worker.src / name).read_text(encoding="utf-8")
                          for name in SOURCES}, SOURCES)  # every file written back

    def test_a_hang_is_killed_only_when_the_unmutated_copy_ends_in_time(self):
        for control_hangs, verdict in ((False, "killed"), (True, "no verdict")):
            with self.subTest(control_hangs=control_hangs):
                worker = StandInWorker(self.base / str(control_hangs), hangs={"packer": True})
                worker.control_hangs = control_hangs
                outcomes = self.run_campaign([entry("z1", "zipstub/b.py", "1", "3")], worker)
                self.assertEqual(outcomes["z1"].result, verdict, outcomes["z1"].failure)
                self.assertIn("the unmutated copy", outcomes["z1"].failure)
                # The control ran on a clean build, after the mutant's own run.
                self.assertEqual(worker.runs, ["packer:clean", "packer:mutated",
                                               "packer:clean"])


class Judging(unittest.TestCase):
    def test_a_mutants_limit_leaves_room_past_the_unchanged_run(self):
        # (kind, the unchanged run's seconds, the cap, the limit)
        cases = [("suite", 680.0, 3600.0, 1700.0),   # today's suite: well past 900 s
                 ("suite", 100.0, 3600.0, 300.0),    # never under the least limit
                 ("packer", 40.0, 3600.0, 120.0),
                 ("packer", 48.0, 3600.0, 120.0),    # at the least limit
                 ("packer", 48.4, 3600.0, 121.0),    # just past it
                 ("suite", 2000.0, 3600.0, 3600.0)]  # never past the cap
        for kind, baseline, cap, limit in cases:
            with self.subTest(kind=kind, baseline=baseline):
                self.assertAlmostEqual(mutants.mutant_limit(kind, baseline, cap), limit)

    def test_the_first_failure_names_its_test_case_and_status(self):
        log = """      Start  2: unit_tests
 2/9 Test  #2: unit_tests .......................   Passed    3.10 sec
      Start  3: stub_tests
 3/9 Test  #3: stub_tests .......................***Timeout 900.02 sec
[ RUN      ] Stub.Hangs
      Start  4: zipstub_tests
 4/9 Test  #4: zipstub_tests ....................***Failed   40.00 sec
FAIL: test_x (__main__.T.test_x)
"""
        self.assertEqual(mutants.first_failure(log),
                         ("stub_tests: Stub.Hangs (Timeout: the program ended)", "stub_tests",
                          "Timeout"))
        self.assertEqual(mutants.first_failure(log.replace("***Timeout 900.02", "   Passed 9")),
                         ("zipstub_tests: test_x (__main__.T.test_x)", "zipstub_tests",
                          "Failed"))
        self.assertEqual(mutants.first_failure("100% tests passed"),
                         ("the suite failed; no failed test in its log", "", ""))


if __name__ == "__main__":
    unittest.main()
