"""Shared fixtures of the end-to-end tests: the binaries under test and what runs need."""

import pathlib

import pytest

import harness


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    path = harness.build_dir() / "bin"
    if not path.is_dir():
        pytest.fail(f"no binaries at {path}: build first or set VESK_BUILD_DIR")
    return path


@pytest.fixture(scope="session")
def namespaces():
    """Skips the test unless runs in private namespaces work here (root, unshare, mounts)."""
    problem = harness.namespace_problem()
    if problem is not None:
        pytest.skip(problem)


@pytest.fixture(scope="session")
def real_snapd():
    """Skips the test unless runs against Debian's snapd (snapd="real") work here."""
    problem = harness.real_snapd_problem()
    if problem is not None:
        pytest.skip(problem)


@pytest.fixture(scope="session")
def provisioning_bin(bin_dir) -> pathlib.Path:
    """The provisioning program of the build tree under test."""
    path = bin_dir / "vesk-provisioning"
    if not path.is_file():
        pytest.fail(f"no program at {path}: build the vesk-provisioning target first")
    return path
