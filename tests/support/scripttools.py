# SPDX-License-Identifier: GPL-3.0-or-later
"""What the Python test scripts (tests/sync, tests/storage) share."""

import hashlib
import os
import socket


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def grow_movie(movie, megabytes):
    """Appends a top-level `free` box of random bytes after the movie's last
    box: readers skip it, so the pair still verifies; random, so that no
    tool can make the file from blocks it already has."""
    size = megabytes << 20
    with open(movie, "ab") as f:
        f.write(b"\x00\x00\x00\x01free" + (size + 16).to_bytes(8, "big"))
        for _ in range(megabytes):
            f.write(os.urandom(1 << 20))
