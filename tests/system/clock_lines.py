"""NMEA lines the board sends that set the module's clock, for the time and
recording tests: a GGA fix at a whole UTC hour and a ZDA of a given time."""

import datetime as dt

from boardsim import with_checksum


def utcnow():
    return dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)


def gga(hour):
    return with_checksum(f"$GNGGA,{hour:02d}0000.00,3114.0000,N,12128.0000,E,4,20,0.6,10.0,M,8.5,M,1.0,0000")


def zda(t):
    return with_checksum(f"$GNZDA,{t:%H%M%S}.00,{t.day:02d},{t.month:02d},{t.year:04d},00,00")
