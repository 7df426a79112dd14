"""A board stream that feeds every ring the links read, with what each ring
(and so each link) must carry: NMEA text, HMPNT, INS, vision sentences, and
correction and raw payloads of record lines."""

import time

UART_BYTES_PER_S = 460800 // 10


class LinkStream:
    """Builds numbered cycles of board lines; expected[source] collects the
    bytes each source's ring receives from them."""

    SOURCES = ("nmea", "hmpnt", "ins", "vision", "diff", "raw", "board")

    def __init__(self, payload=48, tag="s"):
        self.payload = payload
        self.tag = tag
        self.n = 0
        self.expected = {k: bytearray() for k in self.SOURCES}

    def cycle(self, kinds=("nmea", "hmpnt", "ins", "vision", "diff", "raw")):
        n = self.n
        self.n += 1
        out = bytearray()

        def line(text, source):
            b = text.encode() + b"\r\n"
            out.extend(b)
            self.expected[source].extend(b)

        def record(head, source):
            data = bytes((n * 7 + i * 13 + len(head)) & 0xFF for i in range(self.payload))
            out.extend(head + data.hex().upper().encode() + b"*00\r\n")
            self.expected[source].extend(data)

        if "nmea" in kinds:
            line(f"$GNTXT,01,01,02,{self.tag}{n:08d} nmea text payload*00", "nmea")
        if "hmpnt" in kinds:
            line(f"$HMPNT,{self.tag}{n:08d},1.5,2.5*00", "hmpnt")
        if "ins" in kinds:
            line(f"$INNAVI,{self.tag}{n:08d},0.1,0.2*00", "ins")
        if "vision" in kinds:
            line(f"$PKRM,VISION,{self.tag}{n:08d},3*00", "vision")
        if "diff" in kinds:
            record(b"#EMMC,D,,", "diff")
        if "raw" in kinds:
            record(b"#EMMC,R,linkrec,", "raw")
        self.expected["board"].extend(out)
        return bytes(out)

    def chunk(self, nbytes, **kw):
        out = bytearray()
        while len(out) < nbytes:
            out += self.cycle(**kw)
        return bytes(out)


def send_paced(board, data, rate=UART_BYTES_PER_S, piece=None):
    """Sends as the UART delivers, no faster than rate bytes a second."""
    piece = piece or max(1, rate // 100)
    start = time.monotonic()
    for off in range(0, len(data), piece):
        board.send(data[off:off + piece])
        delay = start + (off + piece) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
