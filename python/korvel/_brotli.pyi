"""Incremental brotli decoding with a bound on each call's output."""

class error(Exception): ...

class Decompressor:
    """Incremental brotli decoder, used like a zlib decompression object.

    decompress(data, max_length) returns at most max_length bytes (all when it is 0 or
    left out); the input that bound held back is in unconsumed_tail, to be passed again.
    Bytes after the end of the brotli stream are in unused_data, and eof is True once the
    stream has ended. Corrupt input raises error.
    """

    @property
    def eof(self) -> bool: ...
    @property
    def unconsumed_tail(self) -> bytes: ...
    @property
    def unused_data(self) -> bytes: ...
    def decompress(self, data: bytes, max_length: int = ..., /) -> bytes: ...
