"""Makes Windows launchers: a bare stub, a shebang line and a zip archive, in one .exe."""

from ._errors import ZipstubError, shown
from ._inspection import LauncherInfo, inspect_launcher
from ._launchers import launcher_bytes, make_entry_point_launcher, make_launcher
from ._retarget import Retarget, RetargetResult, retarget_launcher, retarget_launchers
from ._scripts import ScriptFiles, make_scripts, read_entry_points
from ._shebang import shebang_line
from ._staging import STALE_SECONDS, Written
from ._stubs import ARCH_TAGS, ARCHES, KINDS, stub_bytes, stub_path
from ._zipformat import LIMITS

__version__ = "2.2.0"

__all__ = [
    "ARCHES", "ARCH_TAGS", "KINDS", "LIMITS", "LauncherInfo", "Retarget", "RetargetResult",
    "STALE_SECONDS", "ScriptFiles", "Written", "ZipstubError", "inspect_launcher",
    "launcher_bytes", "make_entry_point_launcher", "make_launcher", "make_scripts",
    "read_entry_points", "retarget_launcher", "retarget_launchers", "shebang_line", "shown",
    "stub_bytes", "stub_path",
]
