"""RTCM 3 frames for the NTRIP tests and benchmarks: the CRC-24Q, frames
built from a message number and body, and the CRC-checked frames found in a
byte stream (as a board would find them), the whole frames at the start of
a recording and their count by message number."""


def crc24q(data):
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def frame_of(body):
    """The frame around body: preamble, length, body, CRC-24Q."""
    f = bytes([0xD3, len(body) >> 8, len(body) & 0xFF]) + body
    c = crc24q(f)
    return f + bytes([c >> 16, (c >> 8) & 0xFF, c & 0xFF])


def frames_at(data):
    """[(end offset, frame)] of the RTCM 3 frames whose CRC checks, found
    anywhere in data (bytes between them are skipped)."""
    found, i = [], 0
    while True:
        i = data.find(b"\xD3", i)
        if i < 0 or i + 6 > len(data):
            return found
        n = 3 + (((data[i + 1] & 3) << 8) | data[i + 2]) + 3
        f = data[i:i + n]
        if len(f) == n and data[i + 1] & 0xFC == 0 and crc24q(f[:-3]) == int.from_bytes(f[-3:], "big"):
            found.append((i + n, f))
            i += n
        else:
            i += 1


def whole_frames(data, limit):
    """The longest run of whole frames from the start of data within limit bytes."""
    i = 0
    while i + 3 <= len(data):
        n = 3 + (((data[i + 1] & 3) << 8) | data[i + 2]) + 3
        if i + n > limit:
            break
        i += n
    return data[:i]


def message_counts(frames):
    """{message number: frames} of a run of whole frames."""
    out, i = {}, 0
    while i + 3 <= len(frames):
        n = ((frames[i + 1] & 3) << 8) | frames[i + 2]
        num = (frames[i + 3] << 4) | (frames[i + 4] >> 4)
        out[num] = out.get(num, 0) + 1
        i += n + 6
    return out
