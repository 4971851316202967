"""The serial assertion text that snapd serves once the device is registered.

Headers first (one "key: value" a line; the device key is a multi-line value whose lines are
indented by four spaces), then an empty line, the body, another empty line and the
signature. The body holds lines that look like headers, so a reader that does not stop at
the first empty line is caught.
"""

import base64
import hashlib

BODY = "serial: not-a-header\nmodel: not-a-header"


def _b64(seed: str, size: int) -> str:
    data = b""
    while len(data) < size:
        data += hashlib.sha512((seed + str(len(data))).encode()).digest()
    return base64.b64encode(data[:size]).decode("ascii")


def _wrapped(text: str, width: int = 76) -> list[str]:
    return [text[i : i + width] for i in range(0, len(text), width)]


def serial_assertion(brand_id: str, model: str, serial: str | None, timestamp: str) -> str:
    """The assertion text; without a serial header when `serial` is None."""
    seed = f"{brand_id}/{model}/{serial}"
    lines = ["type: serial", f"authority-id: {brand_id}", f"brand-id: {brand_id}", f"model: {model}"]
    if serial is not None:
        lines.append(f"serial: {serial}")
    lines.append("device-key:")
    lines += ["    " + part for part in _wrapped(_b64(seed + "key", 180))]
    lines.append("device-key-sha3-384: " + hashlib.sha3_384(seed.encode()).hexdigest()[:64])
    lines.append(f"timestamp: {timestamp}")
    lines.append(f"body-length: {len(BODY)}")
    lines.append("sign-key-sha3-384: " + hashlib.sha3_384(brand_id.encode()).hexdigest()[:64])
    signature = "\n".join(_wrapped(_b64(seed + "sig", 240)))
    return "\n".join(lines) + "\n\n" + BODY + "\n\n" + signature + "\n"
