"""The sequence check of the bench scripts: which of the load generator's numbers ("seq=" and ten
digits) a file holds, how many twice, how many outside the run and how many out of order."""
import os
import re

SEQ = re.compile(rb"seq=(\d{10})")
# An unfinished number ("seq=" and nine digits at most) at the end of a chunk.
_UNFINISHED = 13


class SeqCheck:
    """Counts the numbers of a run of n messages in the order they are added. With streams C the
    numbers came over C connections, number i over connection i mod C, and order is only owed
    within each: a descent is a number not above the last one of its own connection. With
    own_stream_below B the numbers below B came another way (UDP beside TCP) and form one stream of
    their own."""

    def __init__(self, n, streams=1, own_stream_below=0):
        self.n = n
        self.seen = bytearray(n)
        self.records = self.duplicate = self.out_of_range = self.descents = 0
        self.streams = streams
        self.below = own_stream_below
        self.last = -1  # the last number added
        self._last_of = [-1] * (streams + 1)

    def add(self, s):
        self.records += 1
        k = self.streams if s < self.below else s % self.streams
        if s <= self._last_of[k]:
            self.descents += 1
        self._last_of[k] = s
        self.last = s
        if s >= self.n:
            self.out_of_range += 1
        elif self.seen[s]:
            self.duplicate += 1
        else:
            self.seen[s] = 1

    def add_text(self, data):
        """Adds every number in data; returns the offset after the last one."""
        end = 0
        for m in SEQ.finditer(data):
            self.add(int(m.group(1)))
            end = m.end()
        return end

    @property
    def present(self):
        return sum(self.seen)

    @property
    def missing(self):
        return self.n - self.present


def _read(f, take):
    """Hands the file from where it stands to take(buffer) in chunks; take returns the offset after
    its last number. An unfinished one at the end of a chunk goes with the next. Returns how many
    bytes were passed over for good."""
    done = 0
    carry = b""
    while chunk := f.read(1 << 24):
        buf = carry + chunk
        keep = max(take(buf), len(buf) - _UNFINISHED)
        done += keep
        carry = buf[keep:]
    return done


def scan_file(path, n, streams=1):
    """A SeqCheck of the file at path (none there: nothing present), read in chunks; and its size."""
    check = SeqCheck(n, streams)
    if not os.path.exists(path):
        return check, 0
    with open(path, "rb") as f:
        _read(f, check.add_text)
    return check, os.path.getsize(path)


def count_from(path, pos):
    """The offset to go on from and how many numbers the file holds from offset pos on; a number
    cut off at the end of what is written so far is left for the next call."""
    found = 0

    def take(buf):
        nonlocal found
        end = 0
        for m in SEQ.finditer(buf):
            found += 1
            end = m.end()
        return end

    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return pos, 0
    with f:
        f.seek(pos)
        pos += _read(f, take)
    return pos, found
