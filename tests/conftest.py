"""What every pytest suite under tests/ shares: its temporary directories (tmp_path and the
like) live in the build tree, one fresh directory a run, and go when the run ends without a
failed test; a failed run's stay under build/pytest-tmp for a look. Nothing goes to /tmp."""

import shutil
import tempfile
from pathlib import Path

import pytest

TMP = Path(__file__).resolve().parents[1] / "build" / "pytest-tmp"
_made = pytest.StashKey[Path]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Before pytest reads the option; xdist's workers are handed a directory inside ours.
    if config.option.basetemp is None:
        TMP.mkdir(parents=True, exist_ok=True)
        made = Path(tempfile.mkdtemp(prefix="run-", dir=TMP))
        config.option.basetemp = str(made)
        config.stash[_made] = made


def pytest_sessionfinish(session):
    made = session.config.stash.get(_made, None)
    if made is not None and not session.testsfailed:
        shutil.rmtree(made, ignore_errors=True)
