"""Helpers for the rnxconv tests: running the binary, building receiver logs
(framing, CRC-32, broadcast subframe encoders) and reading RINEX files."""
import math
import os
import pathlib
import struct
import subprocess
import zlib

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
RNXCONV = BUILD_DIR / "rnxconv" / "rnxconv"
RECORDING = pathlib.Path("/work/shared/data/recordings/oemv_200911218.gps")
if not RECORDING.exists():
    RECORDING = REPO.parent / "shared" / "data" / "recordings" / "oemv_200911218.gps"

SC2RAD = 3.1415926535898


def run_rnxconv(path, *extra, timeout=60):
    args = [str(RNXCONV)] + ([] if path is None else ["-p", str(path)]) + list(extra)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    return subprocess.run(args, capture_output=True, timeout=timeout, env=env)


def outputs(path):
    """Observation and navigation file paths rnxconv writes for `path`."""
    path = pathlib.Path(path)
    base = path.name[:-4] if path.name.endswith(".txt") else path.name
    return (path.parent / (base[:42] + "_MO.rnx"), path.parent / (base[:42] + "_MN.rnx"))


# ---- log framing ----

def crc32(data):
    """Reflected CRC-32, initial value 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def frame(msg_id, body, week=2300, ms=43200000, header_len=28):
    """A binary log: sync, header of `header_len` bytes, body, CRC-32."""
    hdr = bytearray(header_len)
    hdr[0:3] = b"\xaa\x44\x12"
    hdr[3] = header_len
    struct.pack_into("<H", hdr, 4, msg_id)
    struct.pack_into("<H", hdr, 8, len(body))
    struct.pack_into("<H", hdr, 14, week)
    struct.pack_into("<I", hdr, 16, ms)
    data = bytes(hdr) + bytes(body)
    return data + struct.pack("<I", crc32(data))


def iter_logs(data):
    """(offset, id, header length, total length) of every log with a valid CRC in `data`."""
    known = {7: 228, 41: 106, 412: 416, 723: 148, 1047: 236, 1122: 224, 1331: 106}
    i = 0
    while True:
        i = data.find(b"\xaa\x44\x12", i)
        if i < 0 or i + 28 > len(data):
            return
        h = data[i + 3]
        mid = struct.unpack_from("<H", data, i + 4)[0]
        if mid == 140 and i + h + 4 <= len(data):
            total = h + 4 + 24 * (struct.unpack_from("<I", data, i + h)[0] & 0xFFFF) + 4
        else:
            total = h + struct.unpack_from("<H", data, i + 8)[0] + 4 if mid not in known else h + known[mid]
        if i + total <= len(data) and crc32(data[i:i + total - 4]) == struct.unpack_from("<I", data, i + total - 4)[0]:
            yield i, mid, h, total
            i += total
        else:
            i += 1


# ---- bit packing (bit 0 = most significant bit of byte 0) ----

class Bits:
    def __init__(self, nbits):
        self.buf = bytearray((nbits + 7) // 8)

    def set(self, pos, length, value):
        value &= (1 << length) - 1
        for k in range(length):
            bit = (value >> (length - 1 - k)) & 1
            byte, shift = divmod(pos + k, 8)
            if bit:
                self.buf[byte] |= 0x80 >> shift
            else:
                self.buf[byte] &= ~(0x80 >> shift) & 0xFF

    def set_sm(self, pos, length, value):
        """Sign-magnitude field."""
        self.set(pos, 1, 1 if value < 0 else 0)
        self.set(pos + 1, length - 1, abs(value))


def scaled(value, scale):
    """Integer field whose value times `scale` is `value` (exactly, when chosen so)."""
    return int(round(value / scale))


# ---- RINEX readers ----

def nav_number(text):
    return float(text.replace("D", "E"))


def read_nav(path):
    """Records of a RINEX 3 navigation file: (sat, epoch tuple, [values...])."""
    lines = pathlib.Path(path).read_text().splitlines()
    body = lines[next(i for i, l in enumerate(lines) if l[60:73] == "END OF HEADER") + 1:]
    records, cur = [], None
    for line in body:
        if line[:1] != " ":
            epoch = tuple(int(x) for x in line[4:23].split())
            cur = (line[:3], epoch, [line[23 + 19 * k:23 + 19 * (k + 1)].strip() for k in range(3)])
            records.append(cur)
        else:
            cur[2].extend(line[4 + 19 * k:4 + 19 * (k + 1)].strip() for k in range((len(line) - 4 + 18) // 19))
    return records


def read_obs(path):
    """Header types per system and epochs of a RINEX 3 observation file:
    (types, [(epoch text, {sat: {code: (value or None, lli, ssi)}})])."""
    lines = pathlib.Path(path).read_text().splitlines()
    types, cur_sys, i = {}, None, 0
    while lines[i][60:73] != "END OF HEADER":
        l = lines[i]
        if l[60:79] == "SYS / # / OBS TYPES":
            if l[0] != " ":
                cur_sys = l[0]
                types[cur_sys] = []
            types[cur_sys] += l[7:58].split()
        i += 1
    epochs = []
    for l in lines[i + 1:]:
        if l.startswith(">"):
            sats = {}
            epochs.append((l[2:29], sats, int(l[32:35])))
            continue
        sat = l[:3]
        obs = {}
        for k, code in enumerate(types[sat[0]]):
            f = l[3 + 16 * k:3 + 16 * (k + 1)].ljust(16)
            value = f[:14].strip()
            obs[code] = (float(value) if value else None, f[14], f[15])
        sats[sat] = obs
    return types, epochs
