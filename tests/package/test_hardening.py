"""The hardening of the shipped binaries, read from the packages' own files (dpkg-deb -x):
position-independent, relocations resolved at start and then read-only (BIND_NOW, RELRO), a
stack that cannot execute, the stack protector, fortified libc calls, and control-flow
protection: the property note that lets the loader enforce it (amd64: IBT and shadow stack;
arm64: BTI and pointer authentication), and the code that it stands for.

The linker writes that note only when every object linked in carries it. Debian 12's prebuilt
objects do not all: on amd64 glibc's start files (Scrt1.o, crti.o, crtn.o) and
libc_nonshared.a lack it; on arm64 none has it (glibc's, gcc's crtbeginS.o and crtendS.o, and
the libstdc++.a, libgcc.a and libgcc_eh.a that both programs link statically). A binary linked
with them cannot have the note, and forcing it (-z ibt, -z force-bti) would mark code without
landing pads (crti.o's _init, which the loader calls through a pointer), which ends the program
where the hardware enforces them. Where a prebuilt input lacks the note, the check says which and
holds the binary to its code instead: main, which libc calls through a pointer, begins with a
landing pad, and so does every constructor and destructor of .init_array and .fini_array when the
static libraries carry the note (less crtbeginS.o's own entries, which come first, when it lacks
it); on arm64 return addresses are signed (paciasp, autiasp). Once every prebuilt input carries
the note, the binary must carry it too.

VESK_PACKAGE_DIRS names the directories with the .deb files, as for the other package tests."""

import re
import struct
import subprocess
from pathlib import Path

import pytest

from test_packages import debs, field

NOTE = {"amd64": "x86 feature: IBT, SHSTK", "arm64": "AArch64 feature: BTI, PAC"}
COMPILER = {"amd64": "gcc", "arm64": "aarch64-linux-gnu-gcc"}
# What the toolchain links into both programs besides our own objects.
PREBUILT = ("Scrt1.o", "crti.o", "crtn.o", "crtbeginS.o", "crtendS.o", "libc_nonshared.a", "libstdc++.a",
            "libgcc.a", "libgcc_eh.a")
STATIC_LIBRARIES = ("libstdc++.a", "libgcc.a", "libgcc_eh.a")
ENDBR64 = bytes.fromhex("f30f1efa")
A64 = {name: struct.pack("<I", word) for name, word in
       {"bti c": 0xD503245F, "bti jc": 0xD50324DF, "paciasp": 0xD503233F, "pacibsp": 0xD503237F,
        "autiasp": 0xD50323BF}.items()}
LANDING_PADS = {"amd64": {ENDBR64}, "arm64": {A64["bti c"], A64["bti jc"], A64["paciasp"], A64["pacibsp"]}}


@pytest.fixture(scope="module", params=debs(), ids=lambda p: p.name)
def binary(request, tmp_path_factory) -> tuple[Path, str]:
    """The package's one program, unpacked, and the package's architecture."""
    root = tmp_path_factory.mktemp(request.param.stem)
    subprocess.run(["dpkg-deb", "-x", request.param, root], check=True)
    [program] = (root / "usr/bin").iterdir()
    return program, field(request.param, "Architecture")


def readelf(*args) -> str:
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True).stdout


def test_position_independent_and_relocations_read_only_at_start(binary):
    program, _ = binary
    out = readelf("-h", "-l", "-d", program)
    assert re.search(r"Type:\s+DYN ", out), "not position-independent"
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", out)
    assert flags_1 and {"NOW", "PIE"} <= set(flags_1[1].split()), "no PIE and NOW in FLAGS_1"
    assert re.search(r"\(FLAGS\)\s+.*BIND_NOW", out), "no BIND_NOW"
    assert re.search(r"^\s+GNU_RELRO\s", out, re.M), "no RELRO segment"
    stack = re.search(r"^\s+GNU_STACK\s+(?:0x[0-9a-f]+\s+){5}([RWE ]+?)\s+0x[0-9a-f]+$", out, re.M)
    assert stack and stack[1] == "RW", "the stack is executable or undeclared"


def test_stack_protector_and_fortified_calls(binary):
    program, _ = binary
    symbols = set(re.findall(r"\s(__\w+_chk\w*)(?=@|\s|$)", readelf("--dyn-syms", program), re.M))
    assert "__stack_chk_fail" in symbols, "no stack protector"
    fortified = symbols - {"__stack_chk_fail"}
    assert fortified, "no fortified libc call"


def unmarked_prebuilt(arch: str) -> list[str]:
    """The toolchain's prebuilt inputs for `arch` of which an object lacks its property note."""
    unmarked = []
    for name in PREBUILT:
        path = subprocess.run([COMPILER[arch], f"-print-file-name={name}"], capture_output=True,
                              text=True, check=True).stdout.strip()
        objects = 1
        if path.endswith(".a"):
            objects = len(subprocess.run(["ar", "t", path], capture_output=True, text=True,
                                         check=True).stdout.split())
        if readelf("-n", path).count(NOTE[arch]) < objects:
            unmarked.append(name)
    return unmarked


def test_control_flow_protection(binary):
    program, arch = binary
    if NOTE[arch] in readelf("-n", program):
        return
    unmarked = unmarked_prebuilt(arch)
    assert unmarked, (f"no '{NOTE[arch]}' note, though every prebuilt input carries it: an object"
                      " of ours lacks it")
    print(f"{program.name} ({arch}): no '{NOTE[arch]}' note, as these lack it: {', '.join(unmarked)}")
    elf = Elf(program.read_bytes())
    called = {"main": elf.main(arch)}
    if not set(STATIC_LIBRARIES) & set(unmarked):
        # crtbeginS.o's entries come first in each array: it is linked before everything else.
        skip = 1 if "crtbeginS.o" in unmarked else 0
        for array in (".init_array", ".fini_array"):
            for n, target in enumerate(elf.pointer_array(array)[skip:], start=skip):
                called[f"{array}[{n}]"] = target
    missing = {name: hex(at) for name, at in called.items() if elf.read(at, 4) not in LANDING_PADS[arch]}
    assert not missing, f"called through a pointer without a landing pad: {missing}"
    if arch == "arm64":
        code = elf.code()
        words = set(struct.unpack(f"<{len(code) // 4}I", code[: len(code) // 4 * 4]))
        for name in ("paciasp", "autiasp"):
            assert struct.unpack("<I", A64[name])[0] in words, f"no {name}: return addresses unsigned"


class Elf:
    """Just enough of a 64-bit little-endian ELF file: its sections, what lies at an address,
    and the pointers that relative relocations fill in at start."""

    def __init__(self, data: bytes):
        assert data[:6] == b"\x7fELF\x02\x01", "not a 64-bit little-endian ELF file"
        self.data = data
        self.entry, = struct.unpack_from("<Q", data, 0x18)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        raw = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx][4]
        self.sections = {data[names + s[0]:data.index(b"\0", names + s[0])].decode(): s for s in raw}
        self.relative = {}  # address -> the value a relative relocation puts there
        if ".rela.dyn" in self.sections:
            _, _, _, _, off, size = self.sections[".rela.dyn"]
            for k in range(size // 24):
                where, info, addend = struct.unpack_from("<QQq", data, off + 24 * k)
                if info & 0xFFFFFFFF in (8, 1027):  # R_X86_64_RELATIVE, R_AARCH64_RELATIVE
                    self.relative[where] = addend

    def read(self, address: int, size: int) -> bytes:
        for _, kind, _, start, off, length in self.sections.values():
            if kind != 8 and start <= address < start + length:  # not SHT_NOBITS
                return self.data[off + address - start:off + address - start + size]
        return b""

    def pointer(self, address: int) -> int:
        return self.relative.get(address) or struct.unpack("<Q", self.read(address, 8))[0]

    def pointer_array(self, name: str) -> list[int]:
        if name not in self.sections:
            return []
        start, length = self.sections[name][3], self.sections[name][5]
        return [self.pointer(start + 8 * k) for k in range(length // 8)]

    def code(self) -> bytes:
        _, _, _, _, off, size = self.sections[".text"]
        return self.data[off:off + size]

    def main(self, arch: str) -> int:
        """Where _start tells libc's start routine to find main."""
        start = self.read(self.entry, 64)
        if arch == "amd64":  # lea main(%rip), %rdi, or mov main@GOTPCREL(%rip), %rdi
            for opcode, through_got in ((b"\x48\x8d\x3d", False), (b"\x48\x8b\x3d", True)):
                at = start.find(opcode)
                if at >= 0:
                    target = self.entry + at + 7 + struct.unpack_from("<i", start, at + 3)[0]
                    return self.pointer(target) if through_got else target
            raise AssertionError("_start does not load main into %rdi")
        for at in range(0, len(start) - 4, 4):  # adrp x0, page; then ldr x0, [x0, #off] or add
            word, following = struct.unpack_from("<II", start, at)
            if word & 0x9F00001F != 0x90000000:
                continue
            immediate = ((word >> 29) & 3) | ((word >> 5) & 0x7FFFF) << 2
            immediate -= (1 << 21) if immediate & (1 << 20) else 0
            page = ((self.entry + at) & ~0xFFF) + (immediate << 12)
            if following & 0xFFC003FF == 0xF9400000:  # ldr x0, [x0, #imm12 * 8]: through the GOT
                return self.pointer(page + ((following >> 10) & 0xFFF) * 8)
            if following & 0xFFC003FF == 0x91000000:  # add x0, x0, #imm12
                return page + ((following >> 10) & 0xFFF)
        raise AssertionError("_start does not load main into x0")
