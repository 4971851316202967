"""framediff's reading tests keep their temporary directories where the suites under tests/ keep
theirs, in the build tree, also when they are run on their own."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))

from build_tmp import pytest_configure, pytest_sessionfinish  # noqa: E402,F401
