"""What every pytest suite under tests/ shares: its temporary directories live in the build
tree, never in /tmp (build_tmp.py)."""

from build_tmp import pytest_configure, pytest_sessionfinish  # noqa: F401
