"""The fixture device: every pseudo-file the provisioning program reads, described in one place.

`Device` holds the facts; `render` writes them as a tree of files under a directory, laid
out like the device's root ("sys/class/net/eth0/address", "proc/cpuinfo", ...), which the
namespace set-up (nsinit.py) puts in place. The default device is an Arm gateway with a
device tree, DMI strings, an OP-TEE firmware TPM behind /dev/tpmrm0 and /dev/tpm0, Secure
Boot on, two physical network interfaces (eth0, wlan0) besides a bridge, a USB gadget with
an all-zero address and lo.

`DEFAULT_HARDWARE_JSON` is the hardware document that the default device must yield, written
out by hand: the end-to-end tests compare the payload with it byte for byte.
"""

import copy
import os
from dataclasses import dataclass, field


class _Fifo:
    """Stands for a named pipe in place of a file's content: nobody writes it, so opening it
    for reading waits, as a hostile or broken file at a fact's path would make a reader wait.
    For the files bound into place (under /etc and /proc); the /sys trees are copied."""

    def __repr__(self):
        return "FIFO"

    def __deepcopy__(self, memo):
        return self


FIFO = _Fifo()


@dataclass
class Tpm:
    nodes: list[str] = field(default_factory=lambda: ["/dev/tpmrm0", "/dev/tpm0"])
    version_major: str | None = "2\n"  # /sys/class/tpm/tpm0/tpm_version_major
    modalias: str | None = "tee:bc50d971-d4c9-42c4-82cb-343fb7f37896\n"  # .../tpm0/device/modalias
    device_dir: str = "optee-ta-bc50d971-d4c9-42c4-82cb-343fb7f37896"  # where tpm0/device points


@dataclass
class NetIf:
    name: str
    address: str | None  # None: no address file
    physical: bool = True  # has a "device" link


@dataclass
class Device:
    machine_id: str | None = "3f5a9c2e7b1d4e6f8a0b2c4d6e8f0a1b\n"
    boot_id: str = "6b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b\n"
    hostname_file: str | None = "vesk-gw-0001\n"  # /etc/hostname; None: no such file; FIFO
    os_hostname: str = "uts-vesk-gw"  # the host name the kernel reports
    cpuinfo: str = (
        "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
        "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU part\t: 0xd08\n\n"
        "processor\t: 1\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
        "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU part\t: 0xd08\n\n"
        "Hardware\t: VSK1000\nRevision\t: c03114\nSerial\t\t: 10000000c0ffee42\n"
        "Model\t\t: Vesk Gateway One Rev 1.2\n"
    )
    dt_compatible: bytes | None = b"vesk,gateway-one\0brcm,bcm2711\0"  # None: no device tree
    dt_serial_number: bytes | None = b"VSKSN000123\0"
    # Further device-tree properties by path below the tree's root, such as
    # "soc/spi@7e204000/tpm@0/compatible"; each directory on the way is a node.
    dt_nodes: dict[str, bytes] = field(default_factory=dict)
    dmi: dict[str, str] | None = field(default_factory=lambda: {
        "board_vendor": "Vesk Systems & Co\n",
        "board_name": "GW1-MAIN\n",
        "product_name": "Vesk Gateway One\n",
        "board_serial": "BSN-0042\n",
        "product_serial": "PSN-0042\n",
    })
    tpm: Tpm | None = field(default_factory=Tpm)
    efivars: dict[str, bytes] | None = field(default_factory=lambda: {
        "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c": b"\x06\x00\x00\x00\x01",
        "SetupMode-8be4df61-93ca-11d2-aa0d-00e098032b8c": b"\x06\x00\x00\x00\x00",
    })  # None: no /sys/firmware/efi/efivars
    net: list[NetIf] | None = field(default_factory=lambda: [
        NetIf("wlan0", "dc:a6:32:01:02:04\n"),
        NetIf("eth0", "dc:a6:32:01:02:03\n"),
        NetIf("docker0", "02:42:ac:11:00:01\n", physical=False),
        NetIf("usb0", "00:00:00:00:00:00\n"),
        NetIf("lo", "00:00:00:00:00:00\n", physical=False),
    ])  # None: no /sys/class/net at all

    def but(self, **changes) -> "Device":
        """A copy with some facts changed."""
        other = copy.deepcopy(self)
        for key, value in changes.items():
            if not hasattr(other, key):
                raise AttributeError(f"Device has no fact {key!r}")
            setattr(other, key, value)
        return other

    def render(self, root: str) -> list[str]:
        """Writes the device's files under `root`; returns the absolute paths that must not
        exist on the device (files the fixture leaves out but the host may have)."""
        tree = _Tree(root)
        tree.dir("/sys/class")
        tree.dir("/sys/firmware")
        tree.put("/proc/cpuinfo", self.cpuinfo)
        tree.put("/proc/sys/kernel/random/boot_id", self.boot_id)
        tree.optional("/etc/machine-id", self.machine_id)
        tree.optional("/etc/hostname", self.hostname_file)
        self._render_device_tree(tree)
        for name, value in (self.dmi or {}).items():
            tree.put(f"/sys/class/dmi/id/{name}", value)
        self._render_tpm(tree)
        if self.efivars is not None:
            tree.dir("/sys/firmware/efi/efivars")
            for name, value in self.efivars.items():
                tree.put(f"/sys/firmware/efi/efivars/{name}", value)
        self._render_net(tree)
        return tree.absent

    def _render_device_tree(self, tree: "_Tree") -> None:
        if self.dt_compatible is None and self.dt_serial_number is None and not self.dt_nodes:
            tree.absent.append("/proc/device-tree")
            return
        base = "/sys/firmware/devicetree/base"
        tree.dir(base)
        if self.dt_compatible is not None:
            tree.put(base + "/compatible", self.dt_compatible)
        if self.dt_serial_number is not None:
            tree.put(base + "/serial-number", self.dt_serial_number)
        for path, value in self.dt_nodes.items():
            tree.put(f"{base}/{path}", value)
        tree.link("/proc/device-tree", base)

    def _render_tpm(self, tree: "_Tree") -> None:
        for node in ("/dev/tpmrm0", "/dev/tpm0"):
            if self.tpm is not None and node in self.tpm.nodes:
                tree.put(node, b"")
            else:
                tree.absent.append(node)
        if self.tpm is None:
            return
        tpm0 = "/sys/class/tpm/tpm0"
        if self.tpm.version_major is not None:
            tree.put(tpm0 + "/tpm_version_major", self.tpm.version_major)
        target = f"{FIXTURE_DEVICES}/{self.tpm.device_dir}"
        tree.dir(target)
        if self.tpm.modalias is not None:
            tree.put(target + "/modalias", self.tpm.modalias)
        tree.link(tpm0 + "/device", target)

    def _render_net(self, tree: "_Tree") -> None:
        if self.net is None:
            return
        tree.dir("/sys/class/net")
        for nif in self.net:
            directory = f"/sys/class/net/{nif.name}"
            tree.dir(directory)
            if nif.address is not None:
                tree.put(directory + "/address", nif.address)
            if nif.physical:
                target = f"{FIXTURE_DEVICES}/net-{nif.name}"
                tree.dir(target)
                tree.link(directory + "/device", target)


# Where the targets of the fixture's "device" links live.
FIXTURE_DEVICES = "/sys/class/.fixture-devices"


class _Tree:
    """Writes files and links under a root directory, and notes the paths that must be absent."""

    def __init__(self, root: str):
        self.root, self.absent = root, []

    def _full(self, path: str) -> str:
        return os.path.join(self.root, path.lstrip("/"))

    def dir(self, path: str) -> None:
        os.makedirs(self._full(path), exist_ok=True)

    def put(self, path: str, content) -> None:
        full = self._full(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if content is FIFO:
            os.mkfifo(full, 0o644)
            return
        with open(full, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

    def link(self, path: str, target: str) -> None:
        full = self._full(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(target, full)

    def optional(self, path: str, content) -> None:
        if content is None:
            self.absent.append(path)
        else:
            self.put(path, content)


DEFAULT = Device()

DEFAULT_HARDWARE_JSON = (
    '{"machine_id":"3f5a9c2e7b1d4e6f8a0b2c4d6e8f0a1b","hostname":"vesk-gw-0001",'
    '"platform":{"dmi":{"board_vendor":"Vesk Systems \\u0026 Co","board_name":"GW1-MAIN",'
    '"product_name":"Vesk Gateway One"},"device_tree":{"compatible":"vesk,gateway-one"},'
    '"cpu":{"model":"Vesk Gateway One Rev 1.2"}},'
    '"tpm":{"present":true,"version":"2","type":"optee",'
    '"modalias":"tee:bc50d971-d4c9-42c4-82cb-343fb7f37896","device_path":"/dev/tpmrm0"},'
    '"secure_boot":{"available":true,"enabled":true},'
    '"network_interfaces":[{"name":"eth0","mac":"dc:a6:32:01:02:03"},'
    '{"name":"wlan0","mac":"dc:a6:32:01:02:04"}]}'
)
