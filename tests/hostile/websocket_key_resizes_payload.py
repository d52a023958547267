"""A masking key whose __len__ or __bytes__ resizes, replaces or frees the payload before it
is masked: the payload is masked as it stands once every conversion has run."""

import gc

from korvel._websocket import _websocket_mask_velmar as mask_fn

KEY = b"\x01\x80\xfe\x37"


def reference(data: bytes) -> bytes:
    return bytes(b ^ KEY[i % 4] for i, b in enumerate(data))


class Key:
    def __init__(self, action):
        self.action = action

    def __len__(self):
        self.action()
        return 4

    def __bytes__(self):
        self.action()
        return KEY


for size in (0, 3, 64, 5000):
    for grow in (0, 1, 7, 100_000):
        payload = bytearray(b"p" * size)
        # Grows the payload, moving its buffer, on each of the key's two conversions.
        mask_fn(Key(lambda: payload.extend(b"g" * grow)), payload)
        before = b"p" * size + b"g" * (2 * grow)
        assert payload == reference(before), (size, grow)

        payload = bytearray(b"p" * size)
        # Shrinks it to nothing (its buffer freed) and refills it short.
        mask_fn(Key(lambda: (payload.clear(), gc.collect(), payload.extend(b"s" * grow))), payload)
        assert payload == reference(b"s" * grow), (size, grow)

print("ok")
