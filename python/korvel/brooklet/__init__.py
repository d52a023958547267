"""Byte streams for message bodies: the parser pushes into them, the package reads from them."""

from ._python import EMPTY_PAYLOAD, LOOSE_PIECES, SMALL_PIECE, EmptyStreamReader, StreamReader

__all__ = ("StreamReader", "EmptyStreamReader", "EMPTY_PAYLOAD")
# How a stream keeps the pieces it is fed (see _python).
PIECE_POLICY = (SMALL_PIECE, LOOSE_PIECES)
