"""Helpers for the rnxconv tests: running the binary, building receiver logs
(framing, CRC-32, broadcast subframe encoders) and reading RINEX files."""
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


# ---- log bodies ----

def rangecmp(records, week=2300, ms=43200000, count=None):
    """RANGECMP log; each record a dict with sys, sig, prn and optional
    psr (m), adr (cycles), dop (Hz), cno (dB-Hz), chan, adr_valid, psr_valid, parity."""
    body = bytearray(struct.pack("<I", len(records) if count is None else count))
    for r in records:
        v = 0

        def put(pos, width, value):
            nonlocal v
            v |= (int(value) & ((1 << width) - 1)) << pos
        put(10, 1, r.get("adr_valid", 1))
        put(11, 1, r.get("parity", 1))  # parity known: convbin drops GLONASS signals without it
        put(12, 1, r.get("psr_valid", 1))
        put(16, 3, r["sys"])
        put(21, 5, r["sig"])
        put(32, 28, round(r.get("dop", 0.0) * 256))
        put(60, 36, round(r.get("psr", 20000000.0) * 128))
        put(96, 32, round(r.get("adr", 0.0) * 256))
        put(136, 8, r["prn"])
        put(165, 5, r.get("cno", 45) - 20)
        put(170, 6, r.get("chan", 0) + 7)
        body += v.to_bytes(24, "little")
    return frame(140, body, week, ms)


def galephemeris_body(fnav, inav):
    """GALEPHEMERIS body (E11, SISA 107, health and DVS bits set) and its orbit values."""
    orbit = [5440.6, 3.1e-9, 0.5, 2.5e-4, -0.7, 1.2e-6, 4.4e-6, 180.25, -12.5, 3.7e-8, -5.6e-8, 0.97, 1.1e-10,
             -1.9, -5.5e-9]
    return struct.pack("<III6BBBII15dI3dI3ddd", 11, fnav, inav, 1, 2, 3, 1, 0, 1, 107, 0, 77, 309600, *orbit,
                       309600, 1.5e-3, -2.5e-12, 0.0, 309600, 1.75e-3, -3.5e-12, 0.0, 2.3e-9, 2.7e-9), orbit


def split_set(bits, parts, value):
    """Writes `value` across the (pos, length) parts, most significant part first."""
    total = sum(l for _, l in parts)
    value &= (1 << total) - 1
    shift = total
    for pos, length in parts:
        shift -= length
        bits.set(pos, length, value >> shift)


def lnav_subframes(f, sfids=(1, 2, 3), iode3=None):
    """GPS/QZSS LNAV subframes 1-3 (ten 24-bit words each, no parity) from raw
    integer fields in `f`."""
    b = Bits(720)
    b.set(24, 17, f["tow"] // 6)
    for s, sfid in enumerate(sfids):
        b.set(240 * s + 43, 3, sfid)
    b.set(48, 10, f["week10"])
    b.set(60, 4, f["ura"])
    b.set(64, 6, f["health"])
    b.set(70, 2, f["iodc"] >> 8)
    b.set(160, 8, f["tgd"])
    b.set(168, 8, f["iodc"] & 0xFF)
    b.set(176, 16, f["toc"] // 16)
    b.set(192, 8, f["af2"])
    b.set(200, 16, f["af1"])
    b.set(216, 22, f["af0"])
    b.set(288, 8, f["iode"])
    for pos, length, key in ((296, 16, "crs"), (312, 16, "deln"), (328, 32, "M0"), (360, 16, "cuc"),
                             (376, 32, "e"), (408, 16, "cus"), (424, 32, "sqrtA"), (528, 16, "cic"),
                             (544, 32, "OMG0"), (576, 16, "cis"), (592, 32, "i0"), (624, 16, "crc"),
                             (640, 32, "omg"), (672, 24, "OMGd"), (704, 14, "idot")):
        b.set(pos, length, f[key])
    b.set(456, 16, f["toe"] // 16)
    b.set(696, 8, f["iode"] if iode3 is None else iode3)
    return bytes(b.buf)


def lnav_values(f):
    """Engineering values of the raw LNAV fields, in navigation record order."""
    p = lambda n: 2.0 ** n
    return {
        "af0": f["af0"] * p(-31), "af1": f["af1"] * p(-43), "af2": f["af2"] * p(-55),
        "iode": f["iode"], "crs": f["crs"] * p(-5), "deln": f["deln"] * p(-43) * SC2RAD,
        "M0": f["M0"] * p(-31) * SC2RAD, "cuc": f["cuc"] * p(-29), "e": f["e"] * p(-33),
        "cus": f["cus"] * p(-29), "sqrtA": f["sqrtA"] * p(-19), "toe": f["toe"], "cic": f["cic"] * p(-29),
        "OMG0": f["OMG0"] * p(-31) * SC2RAD, "cis": f["cis"] * p(-29), "i0": f["i0"] * p(-31) * SC2RAD,
        "crc": f["crc"] * p(-5), "omg": f["omg"] * p(-31) * SC2RAD, "OMGd": f["OMGd"] * p(-43) * SC2RAD,
        "idot": f["idot"] * p(-43) * SC2RAD, "tgd": f["tgd"] * p(-31), "iodc": f["iodc"],
        "health": f["health"],
    }


def bds_words(bits300):
    """A 300-bit subframe as ten big-endian 4-byte words (30 bits in the low bits)."""
    out = bytearray()
    for w in range(10):
        word = 0
        for k in range(30):
            pos = 30 * w + k
            word = (word << 1) | ((bits300.buf[pos // 8] >> (7 - pos % 8)) & 1)
        out += struct.pack(">I", word)
    return bytes(out)


def bds_d1_blocks(f):
    """Ten 40-byte blocks: D1 subframes 1-3 from raw fields, then filler."""
    sf = [Bits(300) for _ in range(3)]
    for n, b in enumerate(sf):
        b.set(15, 3, n + 1)
        split_set(b, [(18, 8), (30, 12)], f["sow"] + 6 * n)
    s1, s2, s3 = sf
    s1.set(42, 1, f["satH1"])
    s1.set(43, 5, f["aodc"])
    s1.set(48, 4, f["ura"])
    s1.set(60, 13, f["week"])
    split_set(s1, [(73, 9), (90, 8)], f["toe"] // 8)
    s1.set(98, 10, f["tgd1"])
    split_set(s1, [(108, 4), (120, 6)], f["tgd2"])
    s1.set(214, 11, f["a2"])
    split_set(s1, [(225, 7), (240, 17)], f["a0"])
    split_set(s1, [(257, 5), (270, 17)], f["a1"])
    s1.set(287, 5, f["aode"])
    split_set(s2, [(42, 10), (60, 6)], f["deln"])
    split_set(s2, [(66, 16), (90, 2)], f["cuc"])
    split_set(s2, [(92, 20), (120, 12)], f["M0"])
    split_set(s2, [(132, 10), (150, 22)], f["e"])
    s2.set(180, 18, f["cus"])
    split_set(s2, [(198, 4), (210, 14)], f["crc"])
    split_set(s2, [(224, 8), (240, 10)], f["crs"])
    split_set(s2, [(250, 12), (270, 20)], f["sqrtA"])
    toe8 = f["toe"] // 8
    s2.set(290, 2, toe8 >> 15)
    split_set(s3, [(42, 10), (60, 5)], toe8 & 0x7FFF)
    split_set(s3, [(65, 17), (90, 15)], f["i0"])
    split_set(s3, [(105, 7), (120, 11)], f["cic"])
    split_set(s3, [(131, 11), (150, 13)], f["OMGd"])
    split_set(s3, [(163, 9), (180, 9)], f["cis"])
    split_set(s3, [(189, 13), (210, 1)], f["idot"])
    split_set(s3, [(211, 21), (240, 11)], f["OMG0"])
    split_set(s3, [(251, 11), (270, 21)], f["omg"])
    blocks = b"".join(bds_words(b) for b in sf)
    return blocks + bytes(40 * 7)


def bds_d2_blocks(f):
    """Ten 40-byte blocks: pages 1-10 of D2 subframe 1 from raw fields."""
    pages = [Bits(300) for _ in range(10)]
    sow = f["sow"]
    for n, b in enumerate(pages, start=1):
        b.set(15, 3, 1)
        b.set(42, 4, n)
        page_sow = sow if n == 1 else sow + 3 * n if n == 2 else sow + 6 + 3 * (n - 3)
        split_set(b, [(18, 8), (30, 12)], page_sow)
    p = {n: pages[n - 1] for n in range(1, 11)}
    p[1].set(46, 1, f["satH1"])
    p[1].set(47, 5, f["aodc"])
    p[1].set(60, 4, f["ura"])
    p[1].set(64, 13, f["week"])
    split_set(p[1], [(77, 5), (90, 12)], f["toe"] // 8)
    p[1].set(102, 10, f["tgd1"])
    p[1].set(120, 10, f["tgd2"])
    split_set(p[3], [(100, 12), (120, 12)], f["a0"])
    a1 = f["a1"] & ((1 << 22) - 1)
    p[3].set(132, 4, a1 >> 18)
    split_set(p[4], [(46, 6), (60, 12)], a1 & 0x3FFFF)
    split_set(p[4], [(72, 10), (90, 1)], f["a2"])
    p[4].set(91, 5, f["aode"])
    p[4].set(96, 16, f["deln"])
    cuc = f["cuc"] & ((1 << 18) - 1)
    p[4].set(120, 14, cuc >> 4)
    p[5].set(46, 4, cuc & 0xF)
    split_set(p[5], [(50, 2), (60, 22), (90, 8)], f["M0"])
    split_set(p[5], [(98, 14), (120, 4)], f["cus"])
    e = f["e"]
    p[5].set(124, 10, e >> 22)
    split_set(p[6], [(46, 6), (60, 16)], e & 0x3FFFFF)
    split_set(p[6], [(76, 6), (90, 22), (120, 4)], f["sqrtA"])
    cic = f["cic"] & ((1 << 18) - 1)
    p[6].set(124, 10, cic >> 8)
    split_set(p[7], [(46, 6), (60, 2)], cic & 0xFF)
    p[7].set(62, 18, f["cis"])
    split_set(p[7], [(80, 2), (90, 15)], f["toe"] // 8)
    i0 = f["i0"] & 0xFFFFFFFF
    split_set(p[7], [(105, 7), (120, 14)], i0 >> 11)
    split_set(p[8], [(46, 6), (60, 5)], i0 & 0x7FF)
    split_set(p[8], [(65, 17), (90, 1)], f["crc"])
    p[8].set(91, 18, f["crs"])
    omgd = f["OMGd"] & 0xFFFFFF
    split_set(p[8], [(109, 3), (120, 16)], omgd >> 5)
    p[9].set(46, 5, omgd & 0x1F)
    split_set(p[9], [(51, 1), (60, 22), (90, 9)], f["OMG0"])
    omg = f["omg"] & 0xFFFFFFFF
    split_set(p[9], [(99, 13), (120, 14)], omg >> 5)
    p[10].set(46, 5, omg & 0x1F)
    split_set(p[10], [(51, 1), (60, 13)], f["idot"])
    return b"".join(bds_words(b) for b in pages)


def bds_values(f):
    p = lambda n: 2.0 ** n
    return {
        "a0": f["a0"] * p(-33), "a1": f["a1"] * p(-50), "a2": f["a2"] * p(-66), "aode": f["aode"],
        "crs": f["crs"] * p(-6), "deln": f["deln"] * p(-43) * SC2RAD, "M0": f["M0"] * p(-31) * SC2RAD,
        "cuc": f["cuc"] * p(-31), "e": f["e"] * p(-33), "cus": f["cus"] * p(-31), "sqrtA": f["sqrtA"] * p(-19),
        "toe": f["toe"], "cic": f["cic"] * p(-31), "OMG0": f["OMG0"] * p(-31) * SC2RAD, "cis": f["cis"] * p(-31),
        "i0": f["i0"] * p(-31) * SC2RAD, "crc": f["crc"] * p(-6), "omg": f["omg"] * p(-31) * SC2RAD,
        "OMGd": f["OMGd"] * p(-43) * SC2RAD, "idot": f["idot"] * p(-43) * SC2RAD,
        "tgd1": f["tgd1"] * 0.1e-9, "tgd2": f["tgd2"] * 0.1e-9, "satH1": f["satH1"], "aodc": f["aodc"],
    }


def glo_strings(f):
    """GLONASS strings 1-4, one per 12-byte record; fields at their string bit numbers."""
    recs = []
    for n in range(1, 5):
        b = Bits(96)
        at = lambda bit: 88 - bit
        b.set(at(84), 4, n)
        if n == 1:
            b.set(at(76), 5, f["tk_h"])
            b.set(at(71), 6, f["tk_m"])
            b.set(at(65), 1, f["tk_30"])
        if n == 2:
            b.set(at(80), 3, f["Bn"])
            b.set(at(76), 7, f["tb"])
        if n == 3:
            b.set_sm(at(79), 11, f["gamma"])
        if n == 4:
            b.set_sm(at(80), 22, f["tau"])
            b.set_sm(at(58), 5, f["dtau"])
            b.set(at(53), 5, f["En"])
            b.set(at(15), 5, f["slot"])
        if n <= 3:
            axis = "xyz"[n - 1]
            b.set_sm(at(64), 24, f["v" + axis])
            b.set_sm(at(40), 5, f["a" + axis])
            b.set_sm(at(35), 27, f[axis])
        recs.append(bytes(b.buf))
    return recs


# ---- logs of current receivers ----

BDSEPH_FIELDS = ["ura", "health", "tgd1", "tgd2", "aodc", "toc", "a0", "a1", "a2", "aode", "toe", "sqrtA", "e",
                 "omg", "deln", "M0", "OMG0", "OMGd", "i0", "idot", "cuc", "cus", "crc", "crs", "cic", "cis"]


def bdsephemeris(prn, bdt_week, f, **kw):
    """Decoded BeiDou ephemeris log (1696): BeiDou week, URA in metres, the
    values of `f` (keys BDSEPH_FIELDS) in engineering units."""
    body = struct.pack("<IIdIddII3dII15d", prn, bdt_week, *(f[k] for k in BDSEPH_FIELDS))
    assert len(body) == 196
    return frame(1696, body, **kw)


def qzss_subframes(prn, f, ids=(1, 2, 3), **kw):
    """QZSS raw subframe logs (1330), one per subframe ID of `ids`, from LNAV fields."""
    sf = lnav_subframes(f)
    words = lambda i: sf[30 * (i - 1):30 * i] if 1 <= i <= 3 else bytes(30)
    return b"".join(frame(1330, struct.pack("<II", prn, i) + words(i) + bytes(2) + struct.pack("<I", 7), **kw)
                    for i in ids)
