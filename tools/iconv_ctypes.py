"""Thin ctypes binding to the C library's iconv(3), shared by the table generators."""
import ctypes
import ctypes.util

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t)]
_FAIL = ctypes.c_size_t(-1).value


class Converter:
    """Converts whole byte strings; returns None when any input byte does not convert."""

    def __init__(self, to_code, from_code):
        self._h = _libc.iconv_open(to_code.encode(), from_code.encode())
        if self._h is None or self._h == ctypes.c_void_p(-1).value:
            raise OSError("iconv_open %s -> %s failed" % (from_code, to_code))

    def __call__(self, data):
        _libc.iconv(self._h, None, None, None, None)
        buf = ctypes.create_string_buffer(data, len(data))
        inp = ctypes.cast(buf, ctypes.c_char_p)
        inl = ctypes.c_size_t(len(data))
        size = 16 * len(data) + 16
        out = ctypes.create_string_buffer(size)
        outp = ctypes.cast(out, ctypes.c_char_p)
        outl = ctypes.c_size_t(size)
        if _libc.iconv(self._h, ctypes.byref(inp), ctypes.byref(inl),
                       ctypes.byref(outp), ctypes.byref(outl)) == _FAIL or inl.value:
            return None
        if _libc.iconv(self._h, None, None, ctypes.byref(outp), ctypes.byref(outl)) == _FAIL:
            return None
        return out.raw[:size - outl.value]


def code_point(utf32le):
    """The single code point of a UTF-32LE result, or None."""
    if utf32le is None or len(utf32le) != 4:
        return None
    return int.from_bytes(utf32le, "little")
