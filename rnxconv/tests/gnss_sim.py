"""A small multi-GNSS sky for the positioning tests: Keplerian ephemerides of
GPS, Galileo, BeiDou (MEO and GEO) and QZSS satellites and GLONASS state
vectors, all visible from one place, and the pseudoranges a receiver there
would measure (no atmosphere, no noise), with the satellite orbit and clock
models of the broadcast interface documents (BeiDou GEO orbits rotated as
their document says, GLONASS orbits integrated with J2 in 60 s steps).
Everything in GPS seconds since 1980-01-06; BeiDou ephemeris times are
BeiDou time (14 s behind)."""
import math
import random

CLIGHT = 299792458.0
WEEK = 604800
BDT_GPS_WEEKS = 1356  # BeiDou week 0 began in GPS week 1356 (and 14 s later)
GPS_MINUS_BDT = 14.0
MU = {"G": 3.9860050e14, "J": 3.9860050e14, "E": 3.986004418e14, "C": 3.986004418e14}
OMGE = {"G": 7.2921151467e-5, "J": 7.2921151467e-5, "E": 7.2921151467e-5, "C": 7.292115e-5}
WGS84_A, WGS84_E2 = 6378137.0, 0.00669437999014


def geodetic_to_ecef(lat_deg, lon_deg, h):
    lat, lon = math.radians(lat_deg), math.radians(lon_deg)
    n = WGS84_A / math.sqrt(1 - WGS84_E2 * math.sin(lat) ** 2)
    return ((n + h) * math.cos(lat) * math.cos(lon), (n + h) * math.cos(lat) * math.sin(lon),
            (n * (1 - WGS84_E2) + h) * math.sin(lat))


def elevation(rs, rr):
    d = [a - b for a, b in zip(rs, rr)]
    up = [c / math.sqrt(sum(x * x for x in rr)) for c in rr]  # geocentric up: good enough for a mask
    return math.degrees(math.asin(sum(a * b for a, b in zip(d, up)) / math.sqrt(sum(x * x for x in d))))


def is_geo(sys, prn):
    return sys == "C" and (prn <= 5 or prn >= 59)


class Ephemeris:
    """Keplerian elements; toe and toc as seconds of the system's week `week`
    (BeiDou: BeiDou week and time)."""

    def __init__(self, sys, prn, week, toe, toc, sqrtA, e, i0, OMG0, omg, M0, deln=0.0, OMGd=0.0, idot=0.0, cuc=0.0,
                 cus=0.0, crc=0.0, crs=0.0, cic=0.0, cis=0.0, af0=0.0, af1=0.0, af2=0.0):
        self.__dict__.update(locals())
        del self.__dict__["self"]

    def _abs(self, sow):
        if self.sys == "C":
            return (self.week + BDT_GPS_WEEKS) * WEEK + sow + GPS_MINUS_BDT
        return self.week * WEEK + sow

    def clock(self, t):
        """Satellite clock offset (s) without the relativistic term, as the
        receiver would iterate it from the transmission time t."""
        ts = t - self._abs(self.toc)
        dt = ts
        for _ in range(2):
            dt = ts - (self.af0 + self.af1 * dt + self.af2 * dt * dt)
        return self.af0 + self.af1 * dt + self.af2 * dt * dt

    def position(self, t):
        """ECEF position (m) and clock offset with the relativistic term (s) at GPS time t."""
        mu, omge = MU[self.sys], OMGE[self.sys]
        A = self.sqrtA ** 2
        tk = t - self._abs(self.toe)
        M = self.M0 + (math.sqrt(mu / A ** 3) + self.deln) * tk
        E = M
        for _ in range(30):
            E = M + self.e * math.sin(E)
        sinE, cosE = math.sin(E), math.cos(E)
        u = math.atan2(math.sqrt(1 - self.e ** 2) * sinE, cosE - self.e) + self.omg
        r = A * (1 - self.e * cosE)
        i = self.i0 + self.idot * tk
        sin2u, cos2u = math.sin(2 * u), math.cos(2 * u)
        u += self.cus * sin2u + self.cuc * cos2u
        r += self.crs * sin2u + self.crc * cos2u
        i += self.cis * sin2u + self.cic * cos2u
        x, y = r * math.cos(u), r * math.sin(u)
        cosi = math.cos(i)
        if is_geo(self.sys, self.prn):
            O = self.OMG0 + self.OMGd * tk - omge * self.toe
            sinO, cosO = math.sin(O), math.cos(O)
            xg, yg, zg = x * cosO - y * cosi * sinO, x * sinO + y * cosi * cosO, y * math.sin(i)
            sino, coso = math.sin(omge * tk), math.cos(omge * tk)
            c5, s5 = math.cos(math.radians(-5)), math.sin(math.radians(-5))
            rs = (xg * coso + yg * sino * c5 + zg * sino * s5, -xg * sino + yg * coso * c5 + zg * coso * s5,
                  -yg * s5 + zg * c5)
        else:
            O = self.OMG0 + (self.OMGd - omge) * tk - omge * self.toe
            sinO, cosO = math.sin(O), math.cos(O)
            rs = (x * cosO - y * cosi * sinO, x * sinO + y * cosi * cosO, y * math.sin(i))
        tc = t - self._abs(self.toc)
        dts = self.af0 + self.af1 * tc + self.af2 * tc * tc
        dts -= 2 * math.sqrt(mu * A) * self.e * sinE / CLIGHT ** 2
        return rs, dts


GLO_MU, GLO_J2, GLO_RE, GLO_OMGE = 3.9860044e14, 1.0826257e-3, 6378136.0, 7.292115e-5


class GloEphemeris:
    """GLONASS state vector (ECEF m, m/s, m/s^2) at reference time toe (GPS seconds)."""

    def __init__(self, slot, channel, toe, pos, vel, acc=(0.0, 0.0, 0.0), taun=0.0, gamn=0.0):
        self.sys, self.prn, self.channel, self.toe = "R", slot, channel, toe
        self.pos, self.vel, self.acc, self.taun, self.gamn = list(pos), list(vel), list(acc), taun, gamn

    def clock(self, t):
        ts = t - self.toe
        dt = ts
        for _ in range(2):
            dt = ts - (-self.taun + self.gamn * dt)
        return -self.taun + self.gamn * dt

    def _deriv(self, x):
        r2 = x[0] ** 2 + x[1] ** 2 + x[2] ** 2
        r3 = r2 * math.sqrt(r2)
        a = 1.5 * GLO_J2 * GLO_MU * GLO_RE ** 2 / r2 / r3
        b = 5.0 * x[2] ** 2 / r2
        c = -GLO_MU / r3 - a * (1.0 - b)
        w2 = GLO_OMGE ** 2
        return [x[3], x[4], x[5], (c + w2) * x[0] + 2 * GLO_OMGE * x[4] + self.acc[0],
                (c + w2) * x[1] - 2 * GLO_OMGE * x[3] + self.acc[1], (c - 2 * a) * x[2] + self.acc[2]]

    def position(self, t):
        tk = t - self.toe
        x = self.pos + self.vel
        step = -60.0 if tk < 0 else 60.0
        while abs(tk) > 1e-9:
            h = tk if abs(tk) < 60.0 else step
            k1 = self._deriv(x)
            k2 = self._deriv([a + b * h / 2 for a, b in zip(x, k1)])
            k3 = self._deriv([a + b * h / 2 for a, b in zip(x, k2)])
            k4 = self._deriv([a + b * h for a, b in zip(x, k3)])
            x = [a + (b + 2 * c + 2 * d + e) * h / 6 for a, b, c, d, e in zip(x, k1, k2, k3, k4)]
            tk -= h
        return tuple(x[:3]), -self.taun + self.gamn * (t - self.toe)


def visible_glonass(slot, channel, toe, t, rr, rng, min_elevation=25.0):
    """A GLONASS satellite on a circular 64.8 degree orbit, above `min_elevation` from rr at t."""
    r, inc = 25510000.0, math.radians(64.8)
    v = math.sqrt(GLO_MU / r)
    for _ in range(20000):
        node, arg = rng.uniform(-math.pi, math.pi), rng.uniform(-math.pi, math.pi)
        # inertial position and velocity, then Earth-fixed at the reference time
        p = [math.cos(node) * math.cos(arg) - math.sin(node) * math.sin(arg) * math.cos(inc),
             math.sin(node) * math.cos(arg) + math.cos(node) * math.sin(arg) * math.cos(inc),
             math.sin(arg) * math.sin(inc)]
        d = [-math.cos(node) * math.sin(arg) - math.sin(node) * math.cos(arg) * math.cos(inc),
             -math.sin(node) * math.sin(arg) + math.cos(node) * math.cos(arg) * math.cos(inc),
             math.cos(arg) * math.sin(inc)]
        pos = [r * c for c in p]
        vel = [v * d[0] + GLO_OMGE * pos[1], v * d[1] - GLO_OMGE * pos[0], v * d[2]]
        eph = GloEphemeris(slot, channel, toe, pos, vel, taun=-1.25e-4, gamn=1.8e-12)
        if elevation(eph.position(t)[0], rr) >= min_elevation:
            return eph
    raise AssertionError(f"no visible orbit found for R{slot:02d}")


def pseudorange(eph, t_rx, rr, dtr):
    """Pseudorange (m) measured at GPS time t_rx by a receiver at rr with clock offset dtr (s)."""
    p = 2.0e7
    for _ in range(8):
        t1 = t_rx - p / CLIGHT
        rs, dts = eph.position(t1 - eph.clock(t1))
        rho = math.sqrt(sum((a - b) ** 2 for a, b in zip(rs, rr)))
        rho += OMGE["G"] * (rs[0] * rr[1] - rs[1] * rr[0]) / CLIGHT  # Earth rotation during the flight
        p = rho + CLIGHT * (dtr - dts)
    return p


ORBITS = {  # sqrtA, eccentricity, inclination (rad) of each kind
    "G": (5153.7, 0.01, 0.96), "E": (5440.6, 0.0004, 0.98), "C": (5282.6, 0.001, 0.96),
    "C-GEO": (6493.4, 0.0004, 0.02), "J": (6493.4, 0.075, 0.72),
}


def visible_ephemeris(sys, prn, week, toe, t, rr, rng, min_elevation=25.0, **clock):
    """An ephemeris of satellite `prn` that is above `min_elevation` from rr
    at GPS time t, its angles drawn from `rng`."""
    sqrtA, e, i0 = ORBITS["C-GEO" if is_geo(sys, prn) else sys]
    for _ in range(20000):
        eph = Ephemeris(sys, prn, week, toe, toe, sqrtA, e, i0, rng.uniform(-math.pi, math.pi),
                        rng.uniform(-math.pi, math.pi), rng.uniform(-math.pi, math.pi), deln=4.5e-9,
                        OMGd=-8.1e-9, idot=1.5e-10, cuc=-1.5e-6, cus=7.25e-6, crc=212.5, crs=-33.75, cic=1.1e-7,
                        cis=-2.2e-7, **clock)
        if elevation(eph.position(t)[0], rr) >= min_elevation:
            return eph
    raise AssertionError(f"no visible orbit found for {sys}{prn:02d}")


def new_rng(seed):
    return random.Random(seed)
