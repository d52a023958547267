"""WebSocket masking in place against copying the same bytearray and a Python reference."""

import os

from common import compare, fmt_time, table

from korvel._websocket import _websocket_mask_velmar

KEY = b"\x37\xfa\x21\x3d"


def python_mask(key: bytes, data: bytearray) -> None:
    """The fastest plain-Python masking: one big-integer XOR."""
    n = len(data)
    if n:
        stream = (key * (n // 4 + 1))[:n]
        data[:] = (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(
            n, "little")


def main() -> None:
    rows = []
    sizes = ((16, "16 B", 0), (1024, "1 KiB", 0), (65536, "64 KiB", 0), (1 << 20, "1 MiB", 0),
             (65536, "64 KiB, odd start", 1))
    for size, label, skip in sizes:
        data = bytearray(os.urandom(size + skip))
        del data[:skip]
        candidates = {
            "mask in place": lambda: _websocket_mask_velmar(KEY, data),
            "bytearray(data) copy": lambda: bytearray(data),
            "pure Python": lambda: python_mask(KEY, data),
        }
        times = compare(candidates)
        anchor = times["bytearray(data) copy"]
        rows.append([
            label,
            fmt_time(times["mask in place"]),
            fmt_time(anchor),
            fmt_time(times["pure Python"]),
            f"{times['mask in place'] / anchor:.2f}",
            f"{times['pure Python'] / times['mask in place']:.0f}x",
        ])
    table("_websocket_mask_velmar (medians per call)",
          ["payload", "mask", "copy", "python", "mask/copy", "python/mask"], rows)


if __name__ == "__main__":
    main()
