#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""One photo library shared by two machines through Syncthing.

Two real Syncthing instances (A and B), offline on 127.0.0.1: global and
local discovery, relays, NAT, usage and crash reporting off. Each has its own
home and its own library folder; the two library folders are one Syncthing
folder, shared send-receive. Devices and the folder are added through
Syncthing's REST API from its own defaults, as its web interface does.

Each machine's app is tests/sync/syncdriver, run in a mount namespace of its
own with that machine's /etc/machine-id bind-mounted over the real one, and
with one copied home: B's HOME and XDG_STATE_HOME are copies of A's, the
identity file an earlier version kept there included, as when a home is
moved to a new computer. Every save is a pair of its own (its own content
identifier), so that each stored file is known by its hash.

Scenarios:
  one-side     saves on A, seen on both;
  interleaved  saves on A and B at the same time, while the two sync;
  large        a save on A of a pair whose movie is a few hundred MB, and
               saves on B while that movie is still arriving there;
  staged       A's save stopped while it copies, its staged folder carried
               to B; B saves twice beside it, and it is still there on both
               sides; A's save then finishes.

After each scenario, once both sides are in sync, on both sides: every save
reported saved; every saved file is in the library exactly once, whole (by
its hash), in its asset's folder beside a manifest; no other asset folder;
no Syncthing conflict copy, unfinished transfer or moved-aside file
anywhere; and an open lists exactly the saved assets. At the end the checks
run once more, after the opens have synced too.

Usage: sync_library.py SYNCDRIVER [FIXTURES_DIR]
Exit status 0 when every check passes, 1 when one fails, 77 (skipped, with
the reason) when syncthing is missing or the machines cannot have an
/etc/machine-id of their own (root, or a user namespace, is needed).
"""

import concurrent.futures
import ctypes
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import xml.etree.ElementTree

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scripttools import free_port, grow_movie, sha256_of  # noqa: E402

SKIP = 77
FOLDER_ID = "jiyu-library"
LARGE_MOVIE_MB = 300
# The movie of the save stopped while it copies: large enough that its copy
# is seen under way.
STAGED_MOVIE_MB = 100
# Receive rate of each instance (KiB/s, also on the loopback network), so
# that the large movie takes several seconds to arrive.
RECEIVE_KIBPS = 30000
SETTLE_TIMEOUT_S = 90

started = time.monotonic()


def log(message):
    print(f"[{time.monotonic() - started:6.1f}s] {message}", flush=True)


def die_with_parent():
    """In a child before exec: end it (SIGTERM) when this test ends, however."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM)


class Machine:
    """One machine: a Syncthing instance, a library folder, and the app's
    own HOME and XDG_STATE_HOME."""

    def __init__(self, name, root, syncthing, namespace, copied_from=None):
        self.name = name
        self.root = os.path.join(root, name)
        self.library = os.path.join(self.root, "library")
        self.home = os.path.join(self.root, "home")
        self.state = os.path.join(self.root, "state")
        self.syncthing_home = os.path.join(self.root, "syncthing")
        self.syncthing = syncthing
        os.makedirs(self.library, mode=0o700)
        if copied_from:
            shutil.copytree(copied_from.home, self.home, symlinks=True)
            shutil.copytree(copied_from.state, self.state, symlinks=True)
        else:
            for folder in (self.home, self.state):
                os.makedirs(folder, mode=0o700)
            # The identity file an earlier version kept in the state folder.
            os.makedirs(os.path.join(self.state, "jiyu"), mode=0o700)
            with open(os.path.join(self.state, "jiyu", "machine-id"), "w") as f:
                f.write(uuid.uuid4().hex + "\n")
        # What makes this machine itself: its own /etc/machine-id.
        self.machine_id = os.path.join(self.root, "machine-id")
        with open(self.machine_id, "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        self.namespace = namespace
        self.api_key = uuid.uuid4().hex
        self.gui_port = free_port()
        self.listen_port = free_port()
        self.process = None
        self.log_path = os.path.join(self.root, "syncthing.log")
        self.device_id = None

    def environment(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_STATE_HOME": self.state,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
        })
        return env

    # --- Syncthing

    # Offline from the first packet: set in the configuration Syncthing
    # generates, before it first runs (after that, only its REST API changes
    # the configuration).
    OFFLINE = {
        "listenAddress": None,  # filled in with this machine's port
        "globalAnnounceEnabled": "false",
        "localAnnounceEnabled": "false",
        "relaysEnabled": "false",
        "natEnabled": "false",
        "urAccepted": "-1",
        "crashReportingEnabled": "false",
        "autoUpgradeIntervalH": "0",
        "startBrowser": "false",
    }

    def start(self):
        env = self.environment()
        env.update({"STNODEFAULTFOLDER": "1", "STNOUPGRADE": "1", "STNORESTART": "1"})
        subprocess.run([self.syncthing, "generate", f"--home={self.syncthing_home}", "--no-default-folder"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        config_path = os.path.join(self.syncthing_home, "config.xml")
        config = xml.etree.ElementTree.parse(config_path)
        options = config.getroot().find("options")
        for key, value in self.OFFLINE.items():
            for element in options.findall(key):
                options.remove(element)
            element = xml.etree.ElementTree.SubElement(options, key)
            element.text = value if value is not None else f"tcp://127.0.0.1:{self.listen_port}"
        config.write(config_path)
        with open(self.log_path, "wb") as out:
            self.process = subprocess.Popen(
                [self.syncthing, "serve", f"--home={self.syncthing_home}", "--no-browser", "--no-restart",
                 "--no-upgrade", f"--gui-address=http://127.0.0.1:{self.gui_port}",
                 f"--gui-apikey={self.api_key}", "--logflags=3"],
                env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                preexec_fn=die_with_parent)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.device_id = self.api("GET", "/rest/system/status")["myID"]
                break
            except (OSError, urllib.error.URLError):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"syncthing {self.name} did not start; its log: {self.log_path}")
                time.sleep(0.2)
        options = self.api("GET", "/rest/config/options")
        offline = (options["listenAddresses"] == [f"tcp://127.0.0.1:{self.listen_port}"]
                   and not options["globalAnnounceEnabled"] and not options["localAnnounceEnabled"]
                   and not options["relaysEnabled"] and not options["natEnabled"] and options["urAccepted"] == -1)
        if not offline:
            raise RuntimeError(f"syncthing {self.name} did not take the offline options: {options}")
        # As the settings page would: retry a lost connection at once, and
        # a receive rate (also on the loopback network) at which the large
        # movie takes several seconds to arrive.
        self.api("PATCH", "/rest/config/options", {
            "reconnectionIntervalS": 1,
            "maxRecvKbps": RECEIVE_KIBPS,
            "limitBandwidthInLan": True,
        })
        if self.api("GET", "/rest/config/restart-required").get("requiresRestart"):
            raise RuntimeError(f"syncthing {self.name} asks for a restart after its options changed")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.gui_port}{path}", data=data, method=method,
                                         headers={"X-API-Key": self.api_key, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as response:
            text = response.read()
        return json.loads(text) if text.strip() else None

    def add_device(self, other):
        device = self.api("GET", "/rest/config/defaults/device")
        device.update({"deviceID": other.device_id, "name": other.name,
                       "addresses": [f"tcp://127.0.0.1:{other.listen_port}"]})
        self.api("POST", "/rest/config/devices", device)

    def add_folder(self, other):
        folder = self.api("GET", "/rest/config/defaults/folder")
        folder.update({"id": FOLDER_ID, "label": "霁屿照片库", "path": self.library, "type": "sendreceive",
                       "fsWatcherEnabled": True, "fsWatcherDelayS": 1})
        folder["devices"] = [d for d in folder.get("devices", []) if d["deviceID"] != other.device_id]
        folder["devices"].append({"deviceID": other.device_id, "introducedBy": "", "encryptionPassword": ""})
        self.api("POST", "/rest/config/folders", folder)

    def scan(self):
        self.api("POST", "/rest/db/scan?folder=" + FOLDER_ID)

    def sync_state(self, other):
        status = self.api("GET", "/rest/db/status?folder=" + FOLDER_ID)
        completion = self.api("GET", f"/rest/db/completion?folder={FOLDER_ID}&device={other.device_id}")
        return status, completion

    def connected_to(self, other):
        connections = self.api("GET", "/rest/system/connections")["connections"]
        return connections.get(other.device_id, {}).get("connected", False)

    def folder_errors(self):
        return self.api("GET", "/rest/folder/errors?folder=" + FOLDER_ID).get("errors") or []

    def log_tail(self, lines=40):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError as e:
            return str(e)

    # --- the app

    def command(self, *args):
        """args run with this machine's /etc/machine-id, in a mount
        namespace of their own (its mounts private: no other process sees
        the bind mount)."""
        return [*self.namespace, "sh", "-c", 'mount --bind "$0" /etc/machine-id && exec "$@"', self.machine_id,
                *args]

    def driver(self, driver, *args):
        return subprocess.run(self.command(driver, *args), env=self.environment(), capture_output=True,
                              timeout=300)

    def start_driver(self, driver, *args):
        return subprocess.Popen(self.command(driver, *args), env=self.environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def tree(self):
        """(relative path, size, modification time) of everything in the library."""
        entries = []
        for folder, dirs, files in os.walk(self.library):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                rel = os.path.relpath(path, self.library)
                # Folder times differ between the two sides; only files' are synced.
                if stat.S_ISDIR(st.st_mode):
                    entries.append((rel, "folder", 0))
                else:
                    entries.append((rel, st.st_size, st.st_mtime_ns))
        return sorted(entries)


class Save:
    def __init__(self, label, machine, photo, movie):
        self.label = label
        self.machine = machine
        self.photo_name = os.path.basename(photo)
        self.movie_name = os.path.basename(movie)
        self.photo_sha = sha256_of(photo)
        self.movie_sha = sha256_of(movie)
        self.uuid = None


class SyncTest:
    def __init__(self, driver, fixtures, root, syncthing, namespace):
        self.driver = driver
        self.fixtures = fixtures
        self.root = root
        self.sources = os.path.join(root, "sources")
        os.makedirs(self.sources)
        self.a = Machine("A", root, syncthing, namespace)
        self.b = Machine("B", root, syncthing, namespace, copied_from=self.a)
        self.saves = []
        self.failures = []
        self.lock = threading.Lock()
        self.count = 0
        # Once the two sides failed to agree, later waits are shorter: the
        # test still reports every check within its time.
        self.out_of_sync = False
        self.strays_seen = set()

    def fail(self, message):
        log("FAIL " + message)
        with self.lock:
            self.failures.append(message)

    # --- set-up

    def start(self):
        for m in (self.a, self.b):
            m.start()
        for m, other in ((self.a, self.b), (self.b, self.a)):
            m.add_device(other)
        for m, other in ((self.a, self.b), (self.b, self.a)):
            m.add_folder(other)
        deadline = time.monotonic() + 60
        while not (self.a.connected_to(self.b) and self.b.connected_to(self.a)):
            if time.monotonic() > deadline:
                raise RuntimeError("the two syncthing instances did not connect within 60 s")
            time.sleep(0.5)
        log(f"A {self.a.device_id[:7]} and B {self.b.device_id[:7]} connected on 127.0.0.1; "
            f"folder {FOLDER_ID} shared send-receive")

    def stop(self):
        for m in (self.a, self.b):
            m.stop()

    # --- pairs and saves

    def new_pair(self):
        with self.lock:
            self.count += 1
            n = self.count
        folder = os.path.join(self.sources, f"pair-{n}")
        os.makedirs(folder)
        made = subprocess.run([self.driver, "make", folder, f"IMG_{n:04d}", str(uuid.uuid4()).upper()],
                              capture_output=True, timeout=60)
        if made.returncode != 0:
            raise RuntimeError(f"syncdriver make failed: {made.stderr.decode(errors='replace')}")
        photo, movie = made.stdout.decode().split("\n")[:2]
        return photo, movie

    def large_pair(self):
        folder = os.path.join(self.sources, "large")
        os.makedirs(folder)
        real_photo = os.path.join(self.fixtures, "test.JPG") if self.fixtures else ""
        real_movie = os.path.join(self.fixtures, "test.mov") if self.fixtures else ""
        if os.path.isfile(real_photo) and os.path.isfile(real_movie):
            photo, movie = os.path.join(folder, "IMG_LARGE.JPG"), os.path.join(folder, "IMG_LARGE.MOV")
            shutil.copyfile(real_photo, photo)
            shutil.copyfile(real_movie, movie)
            log("the large save is the real iPhone pair with its movie grown")
        else:
            photo, movie = self.new_pair()
            log("the large save is a built pair with its movie grown (the real pair is not in the fixtures folder)")
        grow_movie(movie, LARGE_MOVIE_MB)
        return photo, movie

    def save(self, label, machine, pair=None):
        photo, movie = pair or self.new_pair()
        began = time.monotonic()
        result = machine.driver(self.driver, "save", machine.library, photo, movie)
        return self.saved(label, machine, (photo, movie), result, time.monotonic() - began)

    def saved(self, label, machine, pair, result, took):
        photo, movie = pair
        record = Save(label, machine, photo, movie)
        stored = result.stdout.decode(errors="replace").strip()
        if result.returncode != 0:
            self.fail(f"{label} on {machine.name} did not report saved (exit {result.returncode}): "
                      f"{result.stderr.decode(errors='replace').strip()}")
            return None
        folder = os.path.dirname(stored)
        if (os.path.basename(stored) != record.photo_name
                or os.path.dirname(folder) != os.path.join(machine.library, "assets")):
            self.fail(f"{label} on {machine.name} reported saved at {stored!r}, not in an asset folder "
                      f"of {machine.library}")
            return None
        record.uuid = os.path.basename(folder)
        log(f"{label} on {machine.name}: saved as {record.uuid} in {took:.1f} s")
        with self.lock:
            self.saves.append(record)
        return record

    # --- waiting for the two sides

    def settle(self, what):
        """Waits until both instances are idle, need nothing, and the two
        library folders look alike twice in a row. False after the timeout."""
        timeout = SETTLE_TIMEOUT_S if not self.out_of_sync else SETTLE_TIMEOUT_S // 3
        deadline = time.monotonic() + timeout
        previous = None
        began = time.monotonic()
        while time.monotonic() < deadline:
            try:
                for m in (self.a, self.b):
                    m.scan()
                idle = True
                for m, other in ((self.a, self.b), (self.b, self.a)):
                    status, completion = m.sync_state(other)
                    idle = idle and status.get("state") == "idle" and status.get("needTotalItems", 1) == 0 \
                        and completion.get("completion") == 100 and completion.get("needItems", 1) == 0
            except (OSError, urllib.error.URLError) as e:
                log(f"asking syncthing: {e}")
                idle = False
            trees = (self.a.tree(), self.b.tree())
            if idle and trees[0] == trees[1] and trees == previous:
                log(f"{what}: in sync after {time.monotonic() - began:.1f} s")
                return True
            previous = trees
            time.sleep(1)
        a_tree = {e[0]: e[1:] for e in self.a.tree()}
        b_tree = {e[0]: e[1:] for e in self.b.tree()}
        differ = sorted(p for p in set(a_tree) | set(b_tree) if a_tree.get(p) != b_tree.get(p))
        self.out_of_sync = True
        self.fail(f"{what}: A and B not in sync after {timeout} s; paths that differ: {differ[:20]}")
        for m in (self.a, self.b):
            try:
                errors = m.folder_errors()
            except (OSError, urllib.error.URLError) as e:
                errors = str(e)
            log(f"syncthing {m.name} folder errors: {errors}")
        return False

    # --- checks

    def check_files(self, what):
        for m in (self.a, self.b):
            by_hash = {}
            strays = []
            for folder, dirs, files in os.walk(m.library):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    rel = os.path.relpath(path, m.library)
                    if ".sync-conflict-" in name:
                        strays.append(f"conflict copy {rel}")
                    elif name.startswith(".syncthing.") and name.endswith(".tmp"):
                        strays.append(f"unfinished transfer {rel}")
                    elif ".damaged-" in name:
                        strays.append(f"moved aside {rel}")
                    if name in files and not os.path.islink(path) and os.path.isfile(path):
                        by_hash.setdefault(sha256_of(path), []).append(rel)
            for stray in strays:
                # Each once, in the scenario where it first appeared.
                if (m.name, stray) not in self.strays_seen:
                    self.strays_seen.add((m.name, stray))
                    self.fail(f"{what}: on {m.name}: {stray}")
            assets = os.path.join(m.library, "assets")
            on_disk = set(os.listdir(assets)) if os.path.isdir(assets) else set()
            expected = {s.uuid for s in self.saves}
            if on_disk - expected:
                self.fail(f"{what}: on {m.name}: asset folders no save made: {sorted(on_disk - expected)}")
            for s in self.saves:
                folder = os.path.join("assets", s.uuid)
                for kind, name, sha in (("photo", s.photo_name, s.photo_sha), ("movie", s.movie_name, s.movie_sha)):
                    want = [os.path.join(folder, name)]
                    have = sorted(by_hash.get(sha, []))
                    if have != want:
                        self.fail(f"{what}: on {m.name}: the {kind} of {s.label} (from {s.machine.name}) should be "
                                  f"whole exactly once at {want[0]}; its bytes are at {have}")
                if not os.path.isfile(os.path.join(m.library, folder, "manifest.jiyu")):
                    self.fail(f"{what}: on {m.name}: {folder} of {s.label} has no manifest")

    def check_open_lists(self, what):
        expected = sorted(s.uuid for s in self.saves)
        for m in (self.a, self.b):
            result = m.driver(self.driver, "list", m.library)
            if result.returncode != 0:
                self.fail(f"{what}: opening the library on {m.name} failed: "
                          f"{result.stderr.decode(errors='replace').strip()}")
                continue
            listed = result.stdout.decode().split()
            if listed != expected:
                self.fail(f"{what}: an open on {m.name} lists {len(listed)} assets, {len(expected)} were saved; "
                          f"missing {sorted(set(expected) - set(listed))}, extra {sorted(set(listed) - set(expected))}")
            else:
                log(f"{what}: an open on {m.name} lists all {len(listed)} assets")

    def check(self, what):
        self.settle(what)
        self.check_files(what)
        self.check_open_lists(what)

    # --- scenarios

    def one_side(self):
        for i in range(3):
            self.save(f"one-side save {i + 1}", self.a)
        self.check("one-side")

    def interleaved(self):
        # Both sides save at once, round after round, with pauses of
        # different lengths so that the saves meet the syncing at
        # different points (watcher delay, scan, pull).
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for i, pause in enumerate((0, 0.4, 1.1, 2.3, 0.7)):
                pairs = {m: self.new_pair() for m in (self.a, self.b)}
                list(pool.map(lambda m: self.save(f"interleaved round {i + 1}", m, pairs[m]), (self.a, self.b)))
                time.sleep(pause)
        self.check("interleaved")

    def large(self):
        pair = self.large_pair()
        photo_name, movie_name = os.path.basename(pair[0]), os.path.basename(pair[1])
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            big = pool.submit(self.save, "large save", self.a, pair)
            arriving = self.wait_for_arrival(photo_name, movie_name, big.done)
            if arriving:
                log(f"the large movie is arriving on B ({arriving}); B saves now")
                for i in range(2):
                    self.save(f"save on B while the large movie arrives {i + 1}", self.b)
                if self.arrival_on_b(photo_name, movie_name):
                    log("the large movie was still arriving on B after B's saves")
                else:
                    log("the large movie finished arriving during B's saves")
            big.result()
        self.check("large")

    def arrival_on_b(self, photo_name, movie_name):
        """Where B holds the large movie's asset folder without the whole
        movie (a Syncthing temporary file, or the movie missing beside the
        photo or manifest); None when it does not."""
        assets = os.path.join(self.b.library, "assets")
        try:
            folders = os.listdir(assets)
        except OSError:
            return None
        for folder in folders:
            try:
                names = os.listdir(os.path.join(assets, folder))
            except OSError:
                continue
            if f".syncthing.{movie_name}.tmp" in names:
                return f"assets/{folder}/.syncthing.{movie_name}.tmp"
            if movie_name not in names and (photo_name in names or "manifest.jiyu" in names) \
                    and any(n.startswith(".syncthing.") for n in names):
                return f"assets/{folder} without its movie"
        return None

    def wait_for_arrival(self, photo_name, movie_name, save_finished):
        deadline = time.monotonic() + 180
        finished_at = None
        while time.monotonic() < deadline:
            where = self.arrival_on_b(photo_name, movie_name)
            if where:
                return where
            if save_finished():
                finished_at = finished_at or time.monotonic()
                # Once the save is done, the movie must start arriving soon.
                if time.monotonic() - finished_at > 60:
                    break
            time.sleep(0.05)
        self.fail("large: the large movie was never seen arriving on B, so B's saves could not meet it")
        return None

    def staged(self):
        """A's staged folder, carried to B while A's save is stopped, is
        left alone by B's saves."""
        photo, movie = self.new_pair()
        grow_movie(movie, STAGED_MOVIE_MB)
        began = time.monotonic()
        process = self.a.start_driver(self.driver, "save", self.a.library, photo, movie)
        try:
            entry = None
            while process.poll() is None and not entry:
                entry = staged_movie(self.a.library)
                time.sleep(0.001)
            if not entry:
                self.fail("staged: A's save ended before its movie was seen copied into staging/")
                return
            process.send_signal(signal.SIGSTOP)
            log(f"staged: A's save stopped while it copies into staging/{entry}")
            on_b = os.path.join(self.b.library, "staging", entry)
            if not self.wait_for(lambda: os.path.isfile(os.path.join(on_b, os.path.basename(photo))), 120):
                self.fail(f"staged: A's staged folder never arrived on B, so B's saves could not meet it")
                return
            log(f"staged: staging/{entry} is on B; B saves now")
            for i in range(2):
                self.save(f"staged: save on B beside A's staged folder {i + 1}", self.b)
            for m in (self.b, self.a):
                if not os.path.isfile(os.path.join(m.library, "staging", entry, os.path.basename(photo))):
                    self.fail(f"staged: on {m.name}: A's staged folder staging/{entry} lost its photo "
                              f"while A's save was stopped; it holds {listing(m.library, 'staging', entry)}")
        finally:
            process.send_signal(signal.SIGCONT)
            out, err = process.communicate(timeout=300)
        self.saved("staged: A's save, resumed", self.a, (photo, movie),
                   subprocess.CompletedProcess(process.args, process.returncode, out, err), time.monotonic() - began)
        self.check("staged")

    @staticmethod
    def wait_for(condition, seconds):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def run(self):
        self.start()
        self.one_side()
        self.interleaved()
        self.large()
        self.staged()
        # The opens above were changes too, seen by the other side: all of
        # it must have synced without a conflict or a loss.
        self.check("after every open")


def staged_movie(library):
    """The staged folder in library in which a movie is being copied, or None."""
    staging = os.path.join(library, "staging")
    try:
        for entry in os.listdir(staging):
            for name in os.listdir(os.path.join(staging, entry)):
                if name.lower().endswith(".mov") and os.path.getsize(os.path.join(staging, entry, name)) > 0:
                    return entry
    except OSError:
        pass
    return None


def listing(*parts):
    try:
        return sorted(os.listdir(os.path.join(*parts)))
    except OSError as e:
        return str(e)


def own_machine_id_namespace():
    """The command prefix that gives a process a mount namespace of its own
    in which it may bind a file over /etc/machine-id, and None with the
    reason when there is none."""
    if not os.path.isfile("/etc/machine-id"):
        return None, "there is no /etc/machine-id to bind each machine's own over"
    unshare = shutil.which("unshare")
    if not unshare:
        return None, "unshare is not in PATH (util-linux)"
    # As root a mount namespace; else one owned by a new user namespace.
    prefix = [unshare, "-m"] if os.geteuid() == 0 else [unshare, "-r", "-m"]
    probe = subprocess.run([*prefix, "sh", "-c", 'mount --bind "$0" /etc/machine-id', os.devnull],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return None, f"no private mount namespace to give each machine its own /etc/machine-id: {probe.stderr.strip()}"
    return prefix, None


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 64
    driver = sys.argv[1]
    fixtures = sys.argv[2] if len(sys.argv) > 2 else ""
    syncthing = shutil.which("syncthing")
    if not syncthing:
        print("skipped: syncthing is not in PATH (Debian package syncthing; scripts/deps.sh test installs it)")
        return SKIP
    namespace, reason = own_machine_id_namespace()
    if not namespace:
        print(f"skipped: {reason}")
        return SKIP
    # CTest's timeout: end as on any failure, stopping both instances.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    version = subprocess.run([syncthing, "--version"], capture_output=True, text=True).stdout.strip()
    log(version)
    with tempfile.TemporaryDirectory(prefix="jiyu-sync-") as root:
        test = SyncTest(driver, fixtures, root, syncthing, namespace)
        try:
            test.run()
        except Exception as e:  # a set-up step that failed: report it with the logs
            test.fail(f"{type(e).__name__}: {e}")
        finally:
            test.stop()
        if test.failures:
            for m in (test.a, test.b):
                print(f"--- syncthing {m.name}, last lines of its log\n{m.log_tail()}")
            print(f"{len(test.failures)} check(s) failed in {time.monotonic() - started:.0f} s:")
            for failure in test.failures:
                print("  " + failure)
            return 1
    log(f"passed: {len(test.saves)} saves, every check held on both sides")
    return 0


if __name__ == "__main__":
    sys.exit(main())
