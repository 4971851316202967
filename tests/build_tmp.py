"""A pytest run's temporary directories (tmp_path and the like) in the build tree, one fresh
directory a run, gone when the run ends without a failed test; a failed run's stay under
build/pytest-tmp for a look. Nothing goes to /tmp. A conftest takes it by importing its hooks."""

import shutil
import tempfile
from pathlib import Path

import pytest

TMP = Path(__file__).resolve().parents[1] / "build" / "pytest-tmp"
_made = pytest.StashKey[Path]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Before pytest reads the option; xdist's workers are handed a directory inside ours. A
    # second conftest that imports these hooks finds the option set and leaves it.
    if config.option.basetemp is None:
        TMP.mkdir(parents=True, exist_ok=True)
        made = Path(tempfile.mkdtemp(prefix="run-", dir=TMP))
        config.option.basetemp = str(made)
        config.stash[_made] = made


def pytest_sessionfinish(session):
    made = session.config.stash.get(_made, None)
    if made is not None and not session.testsfailed:
        shutil.rmtree(made, ignore_errors=True)
