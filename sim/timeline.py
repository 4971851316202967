"""The simulator's clock: seconds since start, and wall-clock stamps in snapd's form."""

import time


def rfc3339(ns: int, offset_minutes: int = 0) -> str:
    """A wall-clock time in nanoseconds since the epoch as RFC 3339 with nanoseconds, trailing
    zeros of the fraction dropped (as snapd writes times), in the given zone offset."""
    ns += offset_minutes * 60 * 1_000_000_000
    seconds, fraction = divmod(ns, 1_000_000_000)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    if fraction:
        text += "." + f"{fraction:09d}".rstrip("0")
    if offset_minutes == 0:
        return text + "Z"
    sign = "+" if offset_minutes > 0 else "-"
    hours, minutes = divmod(abs(offset_minutes), 60)
    return f"{text}{sign}{hours:02d}:{minutes:02d}"


class Clock:
    """Time since the simulator started, in seconds, and the wall clock at such a moment."""

    def __init__(self):
        self._mono0 = time.monotonic()
        self._wall0_ns = time.time_ns()

    def now(self) -> float:
        return time.monotonic() - self._mono0

    def stamp(self, at: float, offset_minutes: int = 0) -> str:
        """The RFC 3339 wall-clock time of the moment `at` seconds after the start."""
        return rfc3339(self._wall0_ns + round(at * 1e9), offset_minutes)
