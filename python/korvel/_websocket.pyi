"""WebSocket payload masking (RFC 6455, section 5.3)."""

def _websocket_mask_velmar(mask: bytes, data: bytearray) -> None:
    """XOR `data` in place with the 4-byte masking key `mask` (RFC 6455, section 5.3).

    A client masks every frame payload it sends; the same call unmasks. Only an exact
    bytearray is changed: another buffer (bytes, memoryview) is copied and the copy masked
    and dropped, and a bytearray subclass raises TypeError. With assertions enabled, a key
    that is not 4 bytes long raises AssertionError. Returns None.
    """
