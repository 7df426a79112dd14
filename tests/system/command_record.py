"""The configuration record's byte layout (offsets of /usrdata/config.ini)
for the command layer's system tests: build an image and apply expected
field changes to it."""

import struct

SIZE = 4956

# name: (offset, size, kind) with kind "text", "u8", "u16", "u32", "i32", "f32"
FIELDS = {
    "APP_VER": (0, 32, "text"),
    "SERIAL": (32, 16, "text"),
    "WorkModeKnown": (142, 1, "u8"),
    "WorkMode": (143, 1, "u8"),
    "DataLinkKnown": (144, 1, "u8"),
    "DataLink": (145, 1, "u8"),
    "NetMode": (1600, 4, "i32"),
    "apn": (1608, 100, "text"),
    "apn_user": (1708, 100, "text"),
    "apn_pass": (1808, 100, "text"),
    "AllPara0": (1912, 20, "text"),
    "NtripUsrPwd": (1992, 100, "text"),
    "NtripUsrPwd2": (2092, 150, "text"),
    "NtripPort": (2242, 10, "text"),
    "NtripMountPoint": (2252, 100, "text"),
    "ConnectType": (3309, 1, "u8"),
    "TimeZone_HM": (3672, 4, "f32"),
    "CasterPort": (4081, 6, "text"),
    "CasterMountPoint": (4087, 20, "text"),
    "CasterEnable": (4107, 1, "u8"),
    "NtripServerEnable": (4108, 1, "u8"),
    "NtripClientEnable": (4109, 1, "u8"),
    "InitFlag": (4116, 4, "u32"),
    "InitCompleteFlag": (4120, 4, "u32"),
    "EmmcFileName": (4124, 50, "text"),
    "StakeoutStreamOn": (4174, 1, "u8"),
    "AimStreamOn": (4175, 1, "u8"),
    "PID": (4176, 33, "text"),
    "DifferentialSource": (4220, 16, "text"),
    "WLAN0_Para": (4236, 128, "text"),
    "WLAN1_Para": (4364, 128, "text"),
    "ApMode": (4492, 16, "text"),
    "ApSsid": (4508, 32, "text"),
    "ApPassword": (4540, 32, "text"),
    "ApEncrypt": (4572, 16, "text"),
    "ApCipher": (4588, 16, "text"),
    "ApChannel": (4604, 4, "text"),
    "StaMode": (4608, 16, "text"),
    "StaSsid": (4624, 32, "text"),
    "StaPassword": (4656, 32, "text"),
    "StaEncrypt": (4688, 16, "text"),
    "StaCipher": (4704, 16, "text"),
    "VisionStreamOn": (4837, 1, "u8"),
    "NtripHost": (4838, 100, "text"),
}
SOCKET_BASE, SOCKET_SIZE = 3700, 76
SOCKET_FIELDS = {
    "Type_Mode": (0, 12, "text"),
    "IP": (12, 50, "text"),
    "Port_Remote": (62, 2, "u16"),
    "Port_Local": (64, 2, "u16"),
    "Type_Data": (66, 10, "text"),
}
_PACK = {"u8": "<B", "u16": "<H", "u32": "<I", "i32": "<i", "f32": "<f"}


def _put(img, off, size, kind, value):
    if kind == "text":
        raw = value.encode("latin-1") if isinstance(value, str) else value
        assert len(raw) < size, (off, value)
        img[off:off + size] = raw + bytes(size - len(raw))   # the whole field: text and zeros
    else:
        struct.pack_into(_PACK[kind], img, off, value)


def put(img, name, value):
    off, size, kind = FIELDS[name]
    _put(img, off, size, kind, value)


def put_text_bytes(img, name, raw):
    """Writes raw bytes at the start of a text field, leaving the rest."""
    off, size, _ = FIELDS[name]
    assert len(raw) <= size
    img[off:off + len(raw)] = raw


def put_socket(img, index, **values):
    for name, value in values.items():
        off, size, kind = SOCKET_FIELDS[name]
        _put(img, SOCKET_BASE + SOCKET_SIZE * index + off, size, kind, value)


def get(img, name):
    off, size, kind = FIELDS[name]
    if kind == "text":
        return bytes(img[off:off + size]).split(b"\0", 1)[0].decode("latin-1")
    return struct.unpack_from(_PACK[kind], img, off)[0]


def or_flag(img, bits):
    put(img, "InitFlag", get(img, "InitFlag") | bits)


def loaded(img):
    """The record as linkhub holds it after loading img: InitFlag 0,
    InitCompleteFlag 255, the stream flags off."""
    out = bytearray(img)
    put(out, "InitFlag", 0)
    put(out, "InitCompleteFlag", 255)
    for f in ("StakeoutStreamOn", "AimStreamOn", "VisionStreamOn"):
        put(out, f, 0)
    return out


def diff(a, b):
    """Readable list of the field names (or offsets) where a and b differ."""
    names = []
    for name, (off, size, _) in FIELDS.items():
        if a[off:off + size] != b[off:off + size]:
            names.append(name)
    for i in range(5):
        for name, (off, size, _) in SOCKET_FIELDS.items():
            o = SOCKET_BASE + SOCKET_SIZE * i + off
            if a[o:o + size] != b[o:o + size]:
                names.append(f"Socket[{i}].{name}")
    known = bytearray(SIZE)
    for off, size, _ in FIELDS.values():
        known[off:off + size] = b"\1" * size
    known[SOCKET_BASE:SOCKET_BASE + 5 * SOCKET_SIZE] = b"\1" * (5 * SOCKET_SIZE)
    other = [i for i in range(min(len(a), len(b))) if a[i] != b[i] and not known[i]]
    if other:
        names.append(f"other offsets {other[:10]}")
    if len(a) != len(b):
        names.append(f"size {len(a)} != {len(b)}")
    return names
