"""The package under test and a fresh device for each test of tests/boot."""

import os
import shutil
from pathlib import Path

import pytest

from debian_root import one_package
from device import ROOT, Device


@pytest.fixture(scope="module")
def deb() -> Path:
    if os.geteuid() != 0 or shutil.which("systemd-nspawn") is None:
        pytest.skip("booting a device needs root and systemd-nspawn")
    return one_package("amd64", "build/release/packages")


@pytest.fixture
def device(deb, request):
    made = Device(ROOT / "build/boot" / request.node.name, [deb])
    yield made
    # However the test ended, its boots have: nothing of the device may run on.
    left = made.leftovers()
    made.remove()
    assert not left, f"still running after the test: {left}"
