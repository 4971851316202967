"""Shared fixtures of the end-to-end tests: where the binaries under test are."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_dir() -> pathlib.Path:
    """The CMake build tree whose binaries are tested (VESK_BUILD_DIR, default build/dev)."""
    return pathlib.Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build" / "dev")).resolve()


def runner_prefix() -> list[str]:
    """A command put before every binary, e.g. an emulator for cross builds (VESK_RUNNER)."""
    return os.environ.get("VESK_RUNNER", "").split()


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    path = build_dir() / "bin"
    if not path.is_dir():
        pytest.fail(f"no binaries at {path}: build first or set VESK_BUILD_DIR")
    return path


@pytest.fixture(scope="session")
def namespaces():
    """Skips the test unless runs in private namespaces work here (root, unshare, mounts)."""
    import harness

    problem = harness.namespace_problem()
    if problem is not None:
        pytest.skip(problem)


@pytest.fixture(scope="session")
def provisioning_bin(bin_dir) -> pathlib.Path:
    """The provisioning program of the build tree under test."""
    path = bin_dir / "vesk-provisioning"
    if not path.is_file():
        pytest.fail(f"no program at {path}: build the vesk-provisioning target first")
    return path
