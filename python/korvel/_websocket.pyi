"""WebSocket payload masking (RFC 6455, section 5.3)."""

def _websocket_mask_velmar(mask: bytes, data: bytearray) -> None:
    """Note, this function mutates its `data` argument"""
