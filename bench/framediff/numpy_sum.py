"""The sums framediff prints, computed with numpy: numpy_sum.py IMAGE REFERENCE [rgb].

Reads both files in pieces, as framediff does, so that numpy works on cache-sized arrays.
"""

import sys

import numpy as np

PIECE = 16 << 20  # even, so no pixel straddles two pieces


def rgb565_channels(piece):
    """Blue << 3, green << 2 and red << 3 of each pixel: the nonzero bytes of its widened word."""
    pixels = piece[: len(piece) // 2 * 2].view("<u2")
    channels = ((pixels & 0x1F) << 3, ((pixels >> 5) & 0x3F) << 2, (pixels >> 11) << 3)
    return [channel.astype(np.uint8) for channel in channels]


def sum_abs_diff(x, y):
    """Sum of |x - y| over unsigned bytes, without widening them first."""
    return int((np.maximum(x, y) - np.minimum(x, y)).sum(dtype=np.uint64))


def main(image, reference, mode="bytes"):
    total = 0
    with open(image, "rb") as a, open(reference, "rb") as b:
        while True:
            x = np.fromfile(a, dtype=np.uint8, count=PIECE)
            y = np.fromfile(b, dtype=np.uint8, count=PIECE)
            if len(x) == 0:
                break
            if mode == "rgb":
                total += sum(map(sum_abs_diff, rgb565_channels(x), rgb565_channels(y)))
            else:
                total += sum_abs_diff(x, y)
    print(total)


if __name__ == "__main__":
    main(*sys.argv[1:])
