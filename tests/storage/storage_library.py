#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The photo library on every kind of disk it may live on.

Each volume is a real file system: ext4, btrfs and xfs on loop devices,
exFAT through exfat-fuse and NTFS through ntfs-3g on loop devices, and a
folder served by a local sshd (its own port on 127.0.0.1, host key,
configuration and authorized key, all in a temporary folder) mounted with
sshfs. On each:

  saves       the real iPhone pair (when the fixtures folder holds it) and a
              built pair named IMG:0001?.jpg / .mov, through syncdriver as the
              app saves: each reported saved in assets/<uuid>/ of the library;
  reopen      an open lists exactly the saved assets;
  rebuild     the catalogue built again from the folders (bench_save
              --rebuild) holds them all;
  folders     every asset folder holds exactly the files its manifest names,
              each of the size and SHA-256 the manifest says, the original
              names kept in the manifest; a name the disk takes is stored as
              it is;
  immutable   (ext4, btrfs, xfs) assets/ made immutable while a large movie
              is copied: the save fails and leaves nothing in staging/;
  full disk   the disk filled up while a save copies: the save fails and
              leaves nothing in staging/;
  later save  after those, a save publishes its own asset and no other.

On a small ext4 whose assets/ folder has its last block full and exactly as
many free blocks as the staged copies take, only the move into assets/ is
refused (ENOSPC): the save fails the same way.

Two computers on one machine: each runs with its own /etc/machine-id
(a file bind-mounted over it in a private mount namespace) and the same
copied HOME and state folder, including the identity file an earlier
version kept there. A's save is stopped while it copies; its staged folder,
as a sync tool brings it to B's copy of the library (and a staged folder an
earlier version named by a bare UUID holding a sync tool's temporary file),
is untouched by B's save and open; A's save then finishes whole.

Usage: storage_library.py SYNCDRIVER BENCH_SAVE [FIXTURES_DIR]
Exit status 0 when every check passes, 1 when one fails, 77 (skipped, with
the reason) without root, loop devices, FUSE or a tool it needs.
"""

import contextlib
import ctypes
import errno
import glob
import os
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import uuid

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scripttools import free_port, grow_movie, sha256_of  # noqa: E402

SKIP = 77
# The movie copied while assets/ is made immutable, or the disk fills up:
# large enough that its copy is seen under way.
LARGE_MOVIE_MB = 160
MEDIUM_MOVIE_MB = 48

TOOLS = {
    "losetup": "util-linux", "mkfs.ext4": "e2fsprogs", "chattr": "e2fsprogs", "mkfs.btrfs": "btrfs-progs",
    "mkfs.xfs": "xfsprogs", "mkfs.exfat": "exfatprogs", "mount.exfat-fuse": "exfat-fuse",
    "mkfs.ntfs": "ntfs-3g", "ntfs-3g": "ntfs-3g", "sshfs": "sshfs", "ssh-keygen": "openssh-client",
    "unshare": "util-linux",
}

started = time.monotonic()


def log(message):
    print(f"[{time.monotonic() - started:6.1f}s] {message}", flush=True)


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, timeout=300, **options)


def renameat2_noreplace(folder):
    """What renameat2(RENAME_NOREPLACE) answers on this file system (for the
    log: FUSE file systems answer EINVAL)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        return "no renameat2 in libc"
    source, target = os.path.join(folder, ".probe-from"), os.path.join(folder, ".probe-to")
    os.mkdir(source)
    at_fdcwd, rename_noreplace = -100, 1
    done = libc.renameat2(at_fdcwd, source.encode(), at_fdcwd, target.encode(), rename_noreplace)
    answer = "works" if done == 0 else errno.errorcode.get(ctypes.get_errno(), str(ctypes.get_errno()))
    for leftover in (source, target):
        with contextlib.suppress(OSError):
            os.rmdir(leftover)
    return answer


def takes_name(folder, name):
    try:
        with open(os.path.join(folder, name), "wb"):
            pass
    except OSError:
        return False
    os.unlink(os.path.join(folder, name))
    return True


class Failures(list):
    def fail(self, message):
        log("FAIL " + message)
        self.append(message)


class Pair:
    def __init__(self, photo, movie):
        self.photo, self.movie = photo, movie
        self.names = {os.path.basename(photo), os.path.basename(movie)}
        self.sha = {os.path.basename(photo): sha256_of(photo), os.path.basename(movie): sha256_of(movie)}


class Computer:
    """What the app runs with: HOME, XDG_STATE_HOME and, when given, its own
    /etc/machine-id in a mount namespace of its own."""

    def __init__(self, home, state, machine_id_file=None):
        self.home, self.state, self.machine_id_file = home, state, machine_id_file

    def environment(self):
        env = dict(os.environ)
        env.update({"HOME": self.home, "XDG_STATE_HOME": self.state,
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(self.home, ".cache")})
        return env

    def command(self, *args):
        if not self.machine_id_file:
            return list(args)
        # unshare -m makes the new namespace's mounts private: the bind mount
        # is seen by this one process only.
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/machine-id && exec "$@"',
                self.machine_id_file, *args]

    def run(self, *args):
        return subprocess.run(self.command(*args), env=self.environment(), capture_output=True, timeout=300)

    def start(self, *args):
        return subprocess.Popen(self.command(*args), env=self.environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)


class Volume:
    """One mounted file system with a library folder on it."""

    def __init__(self, name, mountpoint, immutable, backing=None):
        self.name = name
        self.mountpoint = mountpoint
        self.library = os.path.join(mountpoint, "library")
        self.immutable = immutable      # chattr +i works here
        # The same disk seen from the server's side for sshfs (no client
        # cache between): where it is filled up and a save is watched from.
        self.backing = backing or mountpoint


class StorageTest:
    def __init__(self, driver, bench_save, fixtures, root):
        self.driver, self.bench_save, self.fixtures = driver, bench_save, fixtures
        self.root = root
        self.cleanup = None  # what undoes the mounts and processes of the case under way
        self.failures = Failures()
        self.sources = self.folder("sources")
        self.count = 0

    def folder(self, *parts):
        path = os.path.join(self.root, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    # --- pairs

    def made_pair(self, stem, grow_mb=0):
        self.count += 1
        folder = self.folder("sources", f"made-{self.count}")
        made = run(self.driver, "make", folder, stem, str(uuid.uuid4()).upper())
        photo, movie = made.stdout.decode().split("\n")[:2]
        if grow_mb:
            self.grow(folder, movie, grow_mb)
        return Pair(photo, movie)

    def real_pair(self, stem, grow_mb=0):
        photo, movie = (os.path.join(self.fixtures, n) for n in ("test.JPG", "test.mov"))
        if not (os.path.isfile(photo) and os.path.isfile(movie)):
            return None
        self.count += 1
        folder = self.folder("sources", f"real-{self.count}")
        pair = (os.path.join(folder, stem + ".JPG"), os.path.join(folder, stem + ".MOV"))
        shutil.copyfile(photo, pair[0])
        shutil.copyfile(movie, pair[1])
        if grow_mb:
            self.grow(folder, pair[1], grow_mb)
        return Pair(*pair)

    def grow(self, folder, movie, megabytes):
        grow_movie(movie, megabytes)
        # Large: gone with the case that uses it.
        self.cleanup.callback(shutil.rmtree, folder, ignore_errors=True)

    def any_pair(self, stem, grow_mb=0):
        return self.real_pair(stem, grow_mb) or self.made_pair(stem, grow_mb)

    # --- volumes

    def loop_device(self, name, size_mb):
        image = os.path.join(self.root, name + ".img")
        with open(image, "wb") as f:
            f.truncate(size_mb << 20)
        self.cleanup.callback(os.unlink, image)
        device = run("losetup", "--find", "--show", image).stdout.decode().strip()
        self.cleanup.callback(subprocess.run, ["losetup", "-d", device], capture_output=True)
        return device

    def mount(self, command, mountpoint):
        run(*command)
        # Lazily: a FUSE daemon or a stopped save may still hold it.
        self.cleanup.callback(subprocess.run, ["umount", "-l", mountpoint], capture_output=True)

    def kernel_volume(self, kind, mkfs, size_mb, name=None):
        name = name or kind
        device = self.loop_device(name, size_mb)
        run(*mkfs, device)
        mountpoint = self.folder("mnt", name)
        self.mount(["mount", "-t", kind, device, mountpoint], mountpoint)
        return Volume(name, mountpoint, immutable=True)

    def fuse_volume(self, kind, mkfs, mount, size_mb):
        device = self.loop_device(kind, size_mb)
        run(*mkfs, device)
        mountpoint = self.folder("mnt", kind)
        self.mount([*mount, device, mountpoint], mountpoint)
        return Volume(kind, mountpoint, immutable=False)

    def sshfs_volume(self, size_mb):
        """A folder on the server's own small disk, reached over SFTP."""
        served = self.kernel_volume("ext4", ["mkfs.ext4", "-q", "-m", "0"], size_mb, name="served").mountpoint
        port = self.start_sshd()
        mountpoint = self.folder("mnt", "sshfs")
        ssh = self.folder("ssh")
        options = ",".join([f"port={port}", f"IdentityFile={ssh}/client_key", "BatchMode=yes",
                            "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR"])
        self.mount(["sshfs", "-o", options, f"root@127.0.0.1:{served}", mountpoint], mountpoint)
        return Volume("sshfs", mountpoint, immutable=False, backing=served)

    def start_sshd(self):
        ssh = self.folder("ssh")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{ssh}/host_key")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{ssh}/client_key")
        shutil.copyfile(f"{ssh}/client_key.pub", f"{ssh}/authorized_keys")
        port = free_port()
        with open(f"{ssh}/sshd_config", "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {ssh}/host_key\n"
                    f"AuthorizedKeysFile {ssh}/authorized_keys\nPidFile {ssh}/sshd.pid\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "Subsystem sftp internal-sftp\n")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation folder
        with open(f"{ssh}/sshd.log", "wb") as errors:
            sshd = subprocess.Popen([shutil.which("sshd") or "/usr/sbin/sshd", "-D", "-e", "-f", f"{ssh}/sshd_config"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        self.cleanup.callback(lambda: (sshd.terminate(), sshd.wait()))
        deadline = time.monotonic() + 30
        while True:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                return port
            if sshd.poll() is not None or time.monotonic() > deadline:
                with open(f"{ssh}/sshd.log") as errors:
                    raise RuntimeError(f"sshd did not start: {errors.read()}")
            time.sleep(0.05)

    VOLUMES = {
        "ext4": lambda t: t.kernel_volume("ext4", ["mkfs.ext4", "-q", "-m", "0"], 320),
        "btrfs": lambda t: t.kernel_volume("btrfs", ["mkfs.btrfs", "-q"], 320),
        "xfs": lambda t: t.kernel_volume("xfs", ["mkfs.xfs", "-q"], 320),
        "exfat": lambda t: t.fuse_volume("exfat", ["mkfs.exfat"], ["mount.exfat-fuse"], 96),
        "ntfs": lambda t: t.fuse_volume("ntfs", ["mkfs.ntfs", "-Q", "-q"], ["ntfs-3g"], 96),
        "sshfs": lambda t: t.sshfs_volume(96),
    }

    # --- one volume

    def computer(self, name):
        return Computer(self.folder("homes", name, "home"), self.folder("homes", name, "state"))

    def save(self, what, computer, library, pair, expect_saved=True):
        result = computer.run(self.driver, "save", library, pair.photo, pair.movie)
        return self.saved(what, library, pair, result, expect_saved)

    def saved(self, what, library, pair, result, expect_saved=True):
        """The uuid of the asset a finished save reported, after checking
        that its folder is there; None when it failed."""
        stderr = result.stderr.decode(errors="replace").strip() if result.stderr else ""
        if result.returncode != 0:
            if expect_saved:
                self.failures.fail(f"{what}: the save failed (exit {result.returncode}): {stderr}")
            else:
                log(f"{what}: failed as it must: {stderr}")
            return None
        stored = result.stdout.decode(errors="replace").strip()
        if not expect_saved:
            self.failures.fail(f"{what}: reported saved at {stored!r}; it must fail")
        folder = os.path.dirname(stored)
        if os.path.dirname(folder) != os.path.join(library, "assets") or not os.path.isfile(stored):
            self.failures.fail(f"{what}: reported saved at {stored!r}, which is not a file in assets/ of {library}")
            return None
        if sha256_of(stored) != pair.sha[os.path.basename(pair.photo)]:
            self.failures.fail(f"{what}: the photo at {stored!r} is not the photo saved")
        log(f"{what}: saved as {os.path.basename(folder)}")
        return os.path.basename(folder)

    def listed(self, what, computer, library):
        result = computer.run(self.driver, "list", library)
        if result.returncode != 0:
            self.failures.fail(f"{what}: opening the library failed: {result.stderr.decode(errors='replace')}")
            return None
        return set(result.stdout.decode().split())

    def check_library(self, what, computer, library, saves):
        """saves: uuid -> Pair. assets/ holds exactly those folders, each
        whole; staging/ is empty; an open and a rebuild list them all."""
        assets = os.path.join(library, "assets")
        on_disk = asset_folders(library)
        if on_disk != set(saves):
            self.failures.fail(f"{what}: assets/ holds {sorted(on_disk)}; the saves reported {sorted(saves)}")
        staging = os.path.join(library, "staging")
        left = os.listdir(staging) if os.path.isdir(staging) else []
        if left:
            self.failures.fail(f"{what}: staging/ still holds {sorted(left)}")
        for folder in sorted(on_disk & set(saves)):
            self.check_asset(what, os.path.join(assets, folder), saves[folder])
        listed = self.listed(what, computer, library)
        if listed is not None and listed != set(saves):
            self.failures.fail(f"{what}: an open lists {sorted(listed)}; the saves reported {sorted(saves)}")
        rebuilt = computer.run(self.bench_save, "--rebuild", library)
        count = [line.split()[1] for line in rebuilt.stdout.decode().splitlines() if line.startswith("assets ")]
        if rebuilt.returncode != 0 or count != [str(len(saves))]:
            self.failures.fail(f"{what}: the rebuild (exit {rebuilt.returncode}) found {count} assets, "
                               f"{len(saves)} were saved: {rebuilt.stderr.decode(errors='replace').strip()}")
        listed = self.listed(what + " after the rebuild", computer, library)
        if listed is not None and listed != set(saves):
            self.failures.fail(f"{what}: after the rebuild an open lists {sorted(listed)}")
        self.check_catalogue_names(what, computer, saves)

    def check_catalogue_names(self, what, computer, saves):
        """The catalogue (this computer's only library) keeps each saved
        file's original name, byte for byte."""
        catalogues = glob.glob(os.path.join(computer.state, "jiyu", "libraries", "*", "catalogue.sqlite"))
        if len(catalogues) != 1:
            self.failures.fail(f"{what}: {len(catalogues)} catalogues in {computer.state}, not one")
            return
        with contextlib.closing(sqlite3.connect(f"file:{catalogues[0]}?mode=ro", uri=True)) as db:
            rows = db.execute("SELECT asset.uuid, resource.original_filename FROM resource "
                              "JOIN asset ON asset.id = resource.asset_id").fetchall()
        names = {}
        for asset, name in rows:
            names.setdefault(asset, set()).add(bytes(name).decode(errors="surrogateescape"))
        for asset, pair in saves.items():
            if names.get(asset) != pair.names:
                self.failures.fail(f"{what}: the catalogue names {asset}'s files {sorted(names.get(asset, []))}, "
                                   f"not {sorted(pair.names)}")

    def check_asset(self, what, folder, pair):
        """The folder holds exactly the files its manifest names, with their
        sizes and SHA-256; the manifest keeps the source's names."""
        where = f"{what}: {os.path.basename(folder)}"
        try:
            with open(os.path.join(folder, "manifest.jiyu"), "rb") as f:
                lines = f.read().decode().splitlines()
        except (OSError, UnicodeDecodeError) as e:
            self.failures.fail(f"{where}: no readable manifest: {e}")
            return
        if not lines or lines[0] != "jiyu-asset-manifest 1" or lines[-1] != "end" \
                or f"uuid {os.path.basename(folder)}" not in lines:
            self.failures.fail(f"{where}: the manifest is not whole or names another folder: {lines}")
            return
        stored, named = {}, set()
        for line in lines:
            fields = line.split()
            if fields[0] == "resource":
                # resource TYPE STORED-NAME-HEX SIZE SHA256 [ORIGINAL-NAME-HEX]
                name = bytes.fromhex(fields[2]).decode(errors="surrogateescape")
                stored[name] = (int(fields[3]), fields[4])
                named.add(name)
                named.update(bytes.fromhex(f).decode(errors="surrogateescape") for f in fields[5:]
                             if len(f) % 2 == 0 and all(c in "0123456789abcdef" for c in f))
        files = set(os.listdir(folder)) - {"manifest.jiyu"}
        if files != set(stored):
            self.failures.fail(f"{where}: holds {sorted(files)}; its manifest names {sorted(stored)}")
        for name in sorted(files & set(stored)):
            path = os.path.join(folder, name)
            size, sha = stored[name]
            if os.path.getsize(path) != size or sha256_of(path) != sha:
                self.failures.fail(f"{where}: {name} is not the size and SHA-256 its manifest says")
            if sha not in pair.sha.values():
                self.failures.fail(f"{where}: {name} is not one of the files saved")
        if not pair.names <= named:
            self.failures.fail(f"{where}: the manifest does not keep the names {sorted(pair.names - named)}")
        for original in pair.names:
            if takes_name(os.path.dirname(os.path.dirname(os.path.dirname(folder))), original) \
                    and original not in files:
                self.failures.fail(f"{where}: the disk takes the name {original!r}, yet it is stored as "
                                   f"{sorted(files)}")

    @staticmethod
    def staged_movie(library, earlier=()):
        """The staged folder (not one of earlier) in which a movie is being
        copied, or None."""
        staging = os.path.join(library, "staging")
        with contextlib.suppress(OSError):
            for entry in set(os.listdir(staging)) - set(earlier):
                for name in os.listdir(os.path.join(staging, entry)):
                    if name != "manifest.jiyu" and os.path.splitext(name)[1].lower() == ".mov" \
                            and os.path.getsize(os.path.join(staging, entry, name)) > 0:
                        return entry
        return None

    def stopped_while_copying(self, what, computer, library, pair, watched=None):
        """Starts a save of pair and stops it (SIGSTOP) once its movie is
        being copied into staging/ (of watched, the same library seen from
        the disk's side). Returns (process, staged folder name), or
        (None, None) when the copy was never seen."""
        watched = watched or library
        staging = os.path.join(watched, "staging")
        earlier = os.listdir(staging) if os.path.isdir(staging) else []
        process = computer.start(self.driver, "save", library, pair.photo, pair.movie)
        self.cleanup.callback(lambda: process.poll() is None and (process.kill(), process.wait()))
        while process.poll() is None:
            entry = self.staged_movie(watched, earlier)
            if entry:
                process.send_signal(signal.SIGSTOP)
                return process, entry
            time.sleep(0.001)
        out, err = process.communicate()
        self.failures.fail(f"{what}: the save ended (exit {process.returncode}) before its movie was seen "
                           f"copied into staging/: {err.decode(errors='replace').strip()}")
        return None, None

    def finish(self, process):
        process.send_signal(signal.SIGCONT)
        out, err = process.communicate(timeout=300)
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def publish_refused_immutable(self, volume, computer, saves):
        what = f"{volume.name}: assets/ made immutable while a large movie is copied"
        pair = self.any_pair("IMG_BIG", LARGE_MOVIE_MB)
        assets = os.path.join(volume.library, "assets")
        process, _ = self.stopped_while_copying(what, computer, volume.library, pair)
        if not process:
            return
        try:
            run("chattr", "+i", assets)
            result = self.finish(process)
        finally:
            subprocess.run(["chattr", "-i", assets], capture_output=True)
        self.saved(what, volume.library, pair, result, expect_saved=False)
        self.check_nothing_left(what, volume, saves)

    def full_disk(self, volume, computer, saves):
        what = f"{volume.name}: the disk full while a save copies"
        pair = self.any_pair("IMG_FULL", MEDIUM_MOVIE_MB)
        filler = os.path.join(volume.backing, "filler")
        process, _ = self.stopped_while_copying(what, computer, volume.library, pair,
                                                os.path.join(volume.backing, "library"))
        if not process:
            return
        try:
            fill(filler)
            left = os.statvfs(volume.mountpoint)
            log(f"{what}: {left.f_bavail * left.f_frsize >> 10} KiB left")
            result = self.finish(process)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(filler)
            os.sync()
        self.saved(what, volume.library, pair, result, expect_saved=False)
        self.check_nothing_left(what, volume, saves)

    def publish_refused_directory_full(self):
        """ext4 with its assets/ folder's last block full and as many free
        blocks as the staged copies take: everything is staged, and only
        the move into assets/ is refused (ENOSPC)."""
        volume = self.kernel_volume("ext4", ["mkfs.ext4", "-q", "-m", "0", "-b", "1024", "-O", "^dir_index"], 64,
                                    name="ext4-directory-full")
        what = "ext4: the last block of assets/ full"
        os.makedirs(volume.library)
        computer = self.computer(volume.name)
        saves = {}
        # What one save of a pair like the one below takes on this disk.
        for stem in ("IMG_FIRST", "IMG_MEASURED"):
            pair = self.made_pair(stem)
            before = free_blocks(volume.mountpoint)
            if not (saved := self.save(f"{what}: a save", computer, volume.library, pair)):
                return
            saves[saved] = pair
        needed = before - free_blocks(volume.mountpoint)
        assets = os.path.join(volume.library, "assets")
        fill_folder_block(assets, len(str(uuid.uuid4())))
        fillers = self.folder("mnt", volume.name, "fillers")
        free = free_blocks(volume.mountpoint)
        with open(os.path.join(fillers, "large"), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, (free - needed - 64) * volume_block(volume.mountpoint))
        while free_blocks(volume.mountpoint) > needed:
            with open(os.path.join(fillers, str(uuid.uuid4())), "wb") as f:
                f.write(bytes(volume_block(volume.mountpoint)))
        folder_size = os.stat(assets).st_size
        log(f"{what}: {needed} blocks free, as many as a save takes")
        pair = self.made_pair("IMG_REFUSED")
        self.save(what, computer, volume.library, pair, expect_saved=False)
        if os.stat(assets).st_size != folder_size:
            self.failures.fail(f"{what}: assets/ grew, so the move into it was not what ran out of room")
        self.check_nothing_left(what, volume, saves)
        shutil.rmtree(fillers)
        os.sync()
        what = "ext4: a save after the move into a full assets/ was refused"
        if saved := self.save(what, computer, volume.library, pair):
            saves[saved] = pair
        self.check_library(what, computer, volume.library, saves)

    def check_nothing_left(self, what, volume, saves):
        staging = os.path.join(volume.library, "staging")
        left = os.listdir(staging) if os.path.isdir(staging) else []
        if left:
            self.failures.fail(f"{what}: staging/ still holds {sorted(left)} after the failed save")
        on_disk = asset_folders(volume.library)
        if on_disk != set(saves):
            self.failures.fail(f"{what}: assets/ holds {sorted(on_disk - set(saves))} besides the saved assets")

    def test_volume(self, volume):
        os.makedirs(volume.library)
        log(f"{volume.name}: renameat2(RENAME_NOREPLACE) on a folder: {renameat2_noreplace(volume.mountpoint)}; "
            f"names with ':' and '?': {'taken' if takes_name(volume.mountpoint, 'IMG:0001?.jpg') else 'refused'}")
        computer = self.computer(volume.name)
        saves = {}
        real = self.real_pair("IMG_0001")
        if not real:
            log(f"{volume.name}: the real pair is not in {self.fixtures!r}; its save is left out")
        for what, pair in ((f"{volume.name}: the real pair", real),
                           (f"{volume.name}: a pair named IMG:0001?", self.made_pair("IMG:0001?"))):
            if pair and (saved := self.save(what, computer, volume.library, pair)):
                saves[saved] = pair
        self.check_library(f"{volume.name}: after the saves", computer, volume.library, saves)
        if volume.immutable:
            self.publish_refused_immutable(volume, computer, saves)
        self.full_disk(volume, computer, saves)
        what = f"{volume.name}: a save after the failed ones"
        later = self.made_pair("IMG_LATER")
        if saved := self.save(what, computer, volume.library, later):
            saves[saved] = later
        self.check_library(what, computer, volume.library, saves)

    # --- two computers with one copied home

    def copied_home(self):
        """Computers A and B: one home and state folder copied to both, each
        its own /etc/machine-id."""
        home = self.computer("original")
        # The identity file an earlier version kept in the state folder.
        os.makedirs(os.path.join(home.state, "jiyu"), exist_ok=True)
        with open(os.path.join(home.state, "jiyu", "machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        computers = {}
        for name in ("A", "B"):
            root = self.folder("computers", name)
            shutil.copytree(home.home, os.path.join(root, "home"))
            shutil.copytree(home.state, os.path.join(root, "state"))
            with open(os.path.join(root, "machine-id"), "w") as f:
                f.write(uuid.uuid4().hex + "\n")
            computers[name] = Computer(os.path.join(root, "home"), os.path.join(root, "state"),
                                       os.path.join(root, "machine-id"))
        seen = computers["A"].run("cat", "/etc/machine-id").stdout.decode()
        with open(computers["A"].machine_id_file) as f:
            if seen != f.read():
                raise RuntimeError(f"the bind mount over /etc/machine-id did not take: {seen!r}")
        return computers["A"], computers["B"]

    def two_computers(self):
        what = "two computers, one copied home"
        if not os.path.isfile("/etc/machine-id"):
            log(f"{what}: left out: this machine has no /etc/machine-id to bind each computer's own over")
            return
        a, b = self.copied_home()
        library_a, library_b = self.folder("computers", "A", "library"), self.folder("computers", "B", "library")
        saves_a, saves_b = {}, {}
        for computer, library, saves in ((a, library_a, saves_a), (b, library_b, saves_b)):
            pair = self.made_pair("IMG_EARLIER")
            if saved := self.save(f"{what}: an earlier save", computer, library, pair):
                saves[saved] = pair

        big = self.any_pair("IMG_ARRIVING", LARGE_MOVIE_MB)
        process, entry = self.stopped_while_copying(f"{what}: A's save", a, library_a, big)
        if not process:
            return
        try:
            staging_b = os.path.join(library_b, "staging")
            arrive(os.path.join(library_a, "staging", entry), staging_b, big)
            before = snapshot(staging_b)
            log(f"{what}: A stopped while it copies into staging/{entry}; that folder is on B too")
            pair = self.made_pair("IMG_ON_B")
            if saved := self.save(f"{what}: B's save beside A's arriving folder", b, library_b, pair):
                saves_b[saved] = pair
            self.listed(f"{what}: B's open", b, library_b)
            after = snapshot(staging_b)
            if after != before:
                self.failures.fail(f"{what}: B's save and open changed what A was staging: "
                                   f"{sorted(set(before.items()) ^ set(after.items()))}")
        finally:
            result = self.finish(process)
        if saved := self.saved(f"{what}: A's save, resumed", library_a, big, result):
            saves_a[saved] = big
        self.check_library(f"{what}: A's library", a, library_a, saves_a)
        assets_b = asset_folders(library_b)
        if assets_b != set(saves_b):
            self.failures.fail(f"{what}: B's assets/ holds {sorted(assets_b)}; B saved {sorted(saves_b)}")

    def run(self):
        for make in self.VOLUMES.values():
            # Each volume unmounted, its loop device and server gone, before the next.
            with contextlib.ExitStack() as self.cleanup:
                self.test_volume(make(self))
        with contextlib.ExitStack() as self.cleanup:
            self.publish_refused_directory_full()
        with contextlib.ExitStack() as self.cleanup:
            self.two_computers()


def arrive(staged, staging, pair):
    """What a sync tool brings into staging: the staged folder as it is now,
    and a staged folder an earlier version named by a bare UUID, its movie
    still arriving."""
    shutil.copytree(staged, os.path.join(staging, os.path.basename(staged)))
    bare = os.path.join(staging, str(uuid.uuid4()))
    os.makedirs(bare)
    shutil.copyfile(pair.photo, os.path.join(bare, os.path.basename(pair.photo)))
    with open(os.path.join(bare, f".syncthing.{os.path.basename(pair.movie)}.tmp"), "wb") as f:
        f.write(os.urandom(1 << 16))


def asset_folders(library):
    """The names in assets/ that are the library's: UUIDs."""
    assets = os.path.join(library, "assets")
    names = os.listdir(assets) if os.path.isdir(assets) else []
    return {n for n in names if len(n) == 36 and n.count("-") == 4}


def free_blocks(mountpoint):
    os.sync()
    return os.statvfs(mountpoint).f_bavail


def volume_block(mountpoint):
    return os.statvfs(mountpoint).f_frsize


def fill_folder_block(folder, length):
    """Adds empty files with names of length characters to folder (a linear
    ext4 directory) until its last block has no room for one more."""
    def size():
        return os.stat(folder).st_size
    added = 0

    def add():
        nonlocal added
        added += 1
        with open(os.path.join(folder, f"{added:0{length}d}"), "wb"):
            pass
    # Up to a new block, to learn how many names a block takes; then fill
    # the next new block with as many.
    start = size()
    while size() == start:
        add()
    per_block, start = 0, size()
    while size() == start:
        add()
        per_block += 1
    for _ in range(per_block - 1):
        add()


def fill(path):
    """Writes path until its disk is full."""
    with open(path, "wb", buffering=0) as f:
        for chunk in (bytes(1 << 20), bytes(4096)):
            with contextlib.suppress(OSError):
                while f.write(chunk):
                    pass
    os.sync()


def snapshot(folder):
    """Every entry below folder with its type, size, inode and change time."""
    entries = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            st = os.lstat(os.path.join(parent, name))
            entries[os.path.relpath(os.path.join(parent, name), folder)] = (
                stat.S_IFMT(st.st_mode), st.st_size, st.st_ino, st.st_ctime_ns)
    return entries


def missing_requirement():
    """Why this machine cannot run the test; None when it can."""
    if os.geteuid() != 0:
        return "needs root (loop devices, mounts, a private mount namespace)"
    missing = sorted({package for tool, package in TOOLS.items() if not shutil.which(tool)})
    if not shutil.which("sshd") and not os.path.exists("/usr/sbin/sshd"):
        missing.append("openssh-server")
    if missing:
        return f"missing packages: {' '.join(missing)} (scripts/deps.sh test installs them)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse (FUSE)"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control (loop devices)"
    return None


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    driver, bench_save = sys.argv[1], sys.argv[2]
    fixtures = sys.argv[3] if len(sys.argv) > 3 else ""
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    if reason := missing_requirement():
        print(f"skipped: {reason}")
        return SKIP
    # CTest's timeout: end as on any failure, unmounting everything.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="jiyu-storage-") as root:
        test = StorageTest(driver, bench_save, fixtures, root)
        try:
            with open(os.path.join(root, "probe.img"), "wb") as f:
                f.truncate(1 << 20)
            probe = subprocess.run(["losetup", "--find", "--show", f.name], capture_output=True)
            if probe.returncode != 0:
                print(f"skipped: no loop device: {probe.stderr.decode(errors='replace').strip()}")
                return SKIP
            run("losetup", "-d", probe.stdout.decode().strip())
            test.run()
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, RuntimeError, OSError) as e:
            detail = getattr(e, "stderr", b"") or b""
            test.failures.fail(f"{type(e).__name__}: {e} {detail.decode(errors='replace').strip()}")
    if test.failures:
        print(f"{len(test.failures)} check(s) failed in {time.monotonic() - started:.0f} s:")
        for failure in test.failures:
            print("  " + failure)
        return 1
    log("passed: every check held on every file system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
