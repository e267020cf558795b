"""Makes Windows launchers: a bare stub, a shebang line and a zip archive, in one .exe."""

from .archive import LIMITS
from .errors import ZipstubError, shown
from .inspection import LauncherInfo, inspect_launcher
from .launchers import launcher_bytes, make_entry_point_launcher, make_launcher
from .retarget import Retarget, RetargetResult, retarget_launcher, retarget_launchers
from .scripts import ScriptFiles, make_scripts, read_entry_points, stage_scripts
from .shebang import shebang_line
from .staging import STALE_SECONDS, StagedFiles, Written
from .stubs import ARCH_TAGS, ARCHES, KINDS, stub_bytes, stub_path

__version__ = "2.1.0"

__all__ = [
    "ARCHES", "ARCH_TAGS", "KINDS", "LIMITS", "LauncherInfo", "Retarget", "RetargetResult",
    "STALE_SECONDS", "ScriptFiles", "StagedFiles", "Written", "ZipstubError", "inspect_launcher",
    "launcher_bytes", "make_entry_point_launcher", "make_launcher", "make_scripts",
    "read_entry_points", "retarget_launcher", "retarget_launchers", "shebang_line", "shown",
    "stage_scripts", "stub_bytes", "stub_path",
]
