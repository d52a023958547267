"""Byte streams for message bodies: the parser pushes into them, the package reads from them.

The streams are native (korvel._brooklet); brooklet._python holds the same streams in Python,
the reference they are tested against.
"""

from .._brooklet import EMPTY_PAYLOAD, LOOSE_PIECES, SMALL_PIECE, EmptyStreamReader, StreamReader

__all__ = ("StreamReader", "EmptyStreamReader", "EMPTY_PAYLOAD")
# How a stream keeps the pieces it is fed.
PIECE_POLICY = (SMALL_PIECE, LOOSE_PIECES)
