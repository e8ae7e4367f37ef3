"""Drives the real jiyu binary on a private virtual desktop, as a person would.

A Session owns everything it starts: an Xvfb server on a free display, a D-Bus
session bus (the accessibility bus is activated from it) and the app. Mouse and
keyboard go through xdotool, so the app sees real X input; texts, button states
and widget positions are read through the app's accessibility tree (AT-SPI),
which the app publishes without any change to its behaviour.

pyatspi is imported by Session.start(), once its bus is up: the bindings stay
connected to the first session bus they meet, so there is one Session per
process.
"""

import ctypes
import ctypes.util
import os
import select
import signal
import shutil
import subprocess
import tempfile
import time
import traceback

def _read_status_texts():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "status-texts.tsv")
    texts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                key, text = line.split("\t", 1)
                texts[key] = text
    return texts


# The texts the tests expect, from the one list the C++ tests read too.
STATUS = _read_status_texts()
STATUS_ID = {text: key for key, text in STATUS.items()}

WINDOW_TITLE = "霁屿"
CHOOSE = "选择已解压的文件夹"
SAVE = "存入照片"
ACCEPT_FOLDER = "选择此文件夹"
PREVIEW_SIZE = (380, 360)
LIBRARY_FOLDER = "霁屿照片库"

# Mean absolute difference of two grabs of the preview (0..255) below which
# they show the same picture: the still is drawn the same way every time, so
# this leaves room for nothing but rounding; any movie frame is far above it.
STILL = 0.5

REQUIRED_TOOLS = ("Xvfb", "xdotool", "dbus-daemon", "import")


class Failure(Exception):
    """A step of the scenario did not see what a person would have seen."""


class Skipped(Exception):
    """The scenario cannot run here; the message says why."""


def missing_tools():
    return [tool for tool in REQUIRED_TOOLS if shutil.which(tool) is None]


def _die_with_parent():
    # Children die with the driver even when it is killed outright (a CTest
    # timeout), so no Xvfb or bus outlives a run.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setsid()
    # Started as a desktop starts a program: no ending signal ignored, even
    # when the suite itself was started in the background (where the shell
    # ignores SIGINT) or under nohup.
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def _deadline(seconds):
    return time.monotonic() + seconds


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _X11:
    """What xdotool of Debian 12 lacks: a polite close (WM_DELETE_WINDOW, what
    a window manager sends when its close button is clicked)."""

    def __init__(self, display):
        path = ctypes.util.find_library("X11") or "libX11.so.6"
        self.lib = ctypes.CDLL(path)
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = display

    def close_window(self, window_id):
        dpy = self.lib.XOpenDisplay(self.display.encode())
        if not dpy:
            raise Failure(f"cannot open X display {self.display}")
        try:
            protocols = self.lib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            delete = self.lib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            event = _XEvent()
            event.client.type = 33  # ClientMessage
            event.client.window = window_id
            event.client.message_type = protocols
            event.client.format = 32
            event.client.data[0] = delete
            event.client.data[1] = 0  # CurrentTime
            if not self.lib.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event)):
                raise Failure("XSendEvent refused the close request")
            self.lib.XFlush(dpy)
        finally:
            self.lib.XCloseDisplay(dpy)


class Session:
    """One private desktop and at most one running app at a time."""

    def __init__(self, jiyu):
        self.jiyu = jiyu
        self.root = tempfile.mkdtemp(prefix="jiyu-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.display = None
        self.env = None
        self._xvfb = None
        self._bus = None
        self.app = None
        self.pid = None
        self._preview_box = None
        self._preview_node = None
        self._app_log = None
        self._atspi = None
        self._x11 = None

    # --- the desktop

    def start(self):
        self._start_xvfb()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_", "WAYLAND_", "DBUS_"))}
        env.update(
            HOME=self.home,
            XDG_RUNTIME_DIR=self.runtime,
            DISPLAY=self.display,
            LANG="C.UTF-8",
            LC_ALL="C.UTF-8",
            QT_QPA_PLATFORM="xcb",
            # Publishes the widget tree on the accessibility bus; nothing else
            # in the app depends on it.
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
        )
        if env.get("ASAN_OPTIONS"):
            # libxkbcommon-x11 hands strndup a bounded, unterminated name while
            # Qt connects to the X server: that check would stop every sanitized
            # run before the window appears, for no fault of the app's.
            env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        # The bus hands this environment to what it starts: the accessibility
        # bus then makes its socket in this desktop's runtime folder, not in
        # the real HOME where another run's would be.
        self._start_bus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        self.env = env
        # pyatspi and xdotool read these from this process's environment.
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[key] = env[key]
        import pyatspi  # noqa: E402 (needs the bus address set above)

        self._atspi = pyatspi
        # libatspi gives up on a call after 800 ms; an app busy starting a
        # movie can take longer than that to answer, and is not broken.
        pyatspi.setTimeout(5000, 15000)
        self._x11 = _X11(self.display)
        return self

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "xvfb.log"), "wb"), preexec_fn=_die_with_parent)
        os.close(write_end)
        number = b""
        deadline = _deadline(20)
        try:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    raise Failure("Xvfb did not report a display within 20 s")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise Failure("Xvfb exited before it reported a display (see xvfb.log)")
                number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def _start_bus(self, env):
        read_end, write_end = os.pipe()
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_end}"],
            pass_fds=(write_end,), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "dbus.log"), "wb"), preexec_fn=_die_with_parent)
        os.close(write_end)
        address = b""
        deadline = _deadline(20)
        try:
            while not address.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    raise Failure("dbus-daemon did not report its address within 20 s")
                chunk = os.read(read_end, 4096)
                if not chunk:
                    raise Failure("dbus-daemon exited before it reported its address (see dbus.log)")
                address += chunk
        finally:
            os.close(read_end)
        self.bus_address = address.decode().strip()

    def close(self):
        """Ends everything started here, whatever state it is in."""
        self.kill_app()
        for proc in (self._bus, self._xvfb):
            if proc is None:
                continue
            # The bus's own session also holds the accessibility bus and the
            # registry it activated.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._bus = self._xvfb = None
        shutil.rmtree(self.root, ignore_errors=True)

    # --- the app

    def fresh_home(self, name):
        """A new, empty HOME for the next launch (and a folder beside it for
        the scenario's own files), so no run sees another's library."""
        base = os.path.join(self.root, name)
        self.home = os.path.join(base, "home")
        os.makedirs(self.home)
        self.env["HOME"] = self.home
        return base

    def launch(self, cwd=None, extra_env=None, args=()):
        if self.app is not None:
            raise Failure("an app is still running")
        self._app_log = open(os.path.join(self.root, "app.log"), "wb")
        self.app = subprocess.Popen(
            [self.jiyu, *args], cwd=cwd or self.home, env={**self.env, **(extra_env or {})},
            stdin=subprocess.DEVNULL, stdout=self._app_log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.pid = self.app.pid
        self._preview_box = None
        self._preview_node = None
        return self.app

    def describe_threads(self):
        """One line per thread of the app: name, state, where it waits."""
        lines = []
        try:
            tids = sorted(os.listdir(f"/proc/{self.pid}/task"), key=int)
        except (OSError, TypeError):
            return lines
        for tid in tids:
            fields = []
            for entry in ("comm", "stat", "wchan"):
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/{entry}") as f:
                        text = f.read().strip()
                except OSError:
                    text = "?"
                fields.append(text.rsplit(")", 1)[1].split()[0] if entry == "stat" and ")" in text else text)
            lines.append(f"{tid} {fields[0]!r} state {fields[1]} waiting in {fields[2] or '-'}")
        return lines

    def app_log(self):
        try:
            with open(os.path.join(self.root, "app.log"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        # Qt's own complaint when a file list is walked; not the app's.
        return "\n".join(line for line in text.splitlines() if not line.startswith("QAccessibleTable::child"))

    def wait_exit(self, timeout):
        """The app's exit status, or None when it is still running after timeout."""
        try:
            status = self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._reap()
        return status

    def kill_app(self):
        if self.app is None:
            return
        if self.app.poll() is None:
            try:
                os.killpg(self.app.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.app.wait()
        self._reap()

    def _reap(self):
        if self.app is not None:
            try:
                os.killpg(self.app.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.app = None
        if self._app_log:
            self._app_log.close()
            self._app_log = None

    def peak_rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise Failure("no VmHWM in /proc status")

    # --- reading the window through the accessibility tree

    def _app_node(self):
        desktop = self._atspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            node = desktop.getChildAtIndex(i)
            try:
                if node is not None and node.get_process_id() == self.pid:
                    # Every read goes to the app, so a changed text is seen at once.
                    node.set_cache_mask(self._atspi.Atspi.Cache.NONE)
                    return node
            except Exception:
                continue
        return None

    def _children(self, node):
        try:
            count = node.childCount
        except Exception:
            return []
        out = []
        for i in range(min(count, 200)):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                child = None
            if child is not None:
                out.append(child)
        return out

    def _find(self, node, predicate, depth=12):
        if node is None:
            return None
        try:
            if predicate(node):
                return node
        except Exception:
            pass
        if depth == 0:
            return None
        for child in self._children(node):
            found = self._find(child, predicate, depth - 1)
            if found is not None:
                return found
        return None

    def main_window(self):
        app = self._app_node()
        if app is None:
            return None
        for child in self._children(app):
            try:
                if child.getRoleName() == "frame" and child.name == WINDOW_TITLE:
                    return child
            except Exception:
                continue
        return None

    def dialog(self):
        app = self._app_node()
        if app is None:
            return None
        for child in self._children(app):
            try:
                if child.getRoleName() in ("dialog", "file chooser") and self.is_showing(child):
                    return child
            except Exception:
                continue
        return None

    def wait_for(self, what, probe, timeout):
        deadline = _deadline(timeout)
        while True:
            if self.app is not None and self.app.poll() is not None:
                raise Failure(f"the app exited (status {self.app.returncode}) while waiting for {what}")
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {timeout} s")
            time.sleep(0.1)

    def wait_main_window(self, timeout=30):
        try:
            return self.wait_for("main window titled 霁屿 on the accessibility bus", self.main_window, timeout)
        except Failure as error:
            helpers = subprocess.run(["ps", "-o", "pid=,stat=,etime=,args=", "-g", str(self._bus.pid)],
                                     capture_output=True, text=True).stdout.rstrip()
            raise Failure(f"{error}; the bus lists {self._registered_apps()}, the app is pid {self.pid}; "
                          f"the bus's processes:\n{helpers}") from None

    def _registered_apps(self):
        apps = []
        try:
            desktop = self._atspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                node = desktop.getChildAtIndex(i)
                try:
                    apps.append(f"{node.name} (pid {node.get_process_id()}, {node.childCount} windows)")
                except Exception as error:
                    apps.append(f"? ({error})")
        except Exception as error:
            apps.append(f"nothing: {error}")
        return apps

    def is_showing(self, node):
        states = node.getState()
        return states.contains(self._atspi.STATE_SHOWING) and states.contains(self._atspi.STATE_VISIBLE)

    def is_enabled(self, node):
        return node.getState().contains(self._atspi.STATE_ENABLED)

    def button(self, name, within=None):
        scope = within if within is not None else self.main_window()
        return self._find(scope, lambda n: n.getRoleName() == "push button" and n.name == name)

    def labels(self, within=None):
        scope = within if within is not None else self.main_window()
        found = []

        def walk(node, depth):
            for child in self._children(node):
                try:
                    role = child.getRoleName()
                    if role == "label":
                        found.append(child)
                    elif depth > 0 and role not in ("dialog", "menu bar"):
                        walk(child, depth - 1)
                except Exception:
                    continue

        if scope is not None:
            walk(scope, 8)
        return found

    def statuses(self):
        """Ids of the status texts shown in the window, in tree order."""
        return [STATUS_ID[label.name] for label in self.labels() if label.name in STATUS_ID]

    def status(self):
        shown = self.statuses()
        if len(shown) != 1:
            raise Failure(f"the window shows {len(shown)} status texts: {shown}")
        return shown[0]

    def wait_status(self, expected, timeout, fail_on=()):
        """Waits until the status is `expected`; a status in fail_on ends the
        wait at once, with that status as the symptom."""
        deadline = _deadline(timeout)
        last = None
        while True:
            if self.app.poll() is not None:
                raise Failure(f"the app exited (status {self.app.returncode}) while waiting for {expected}; last status {last}")
            try:
                last = self.status()
            except Exception:  # no single status yet, or the app did not answer
                last = None
            if last == expected:
                return last
            if last in fail_on:
                raise Failure(f"expected status {expected}, the window shows {last}: {STATUS[last]}")
            if time.monotonic() > deadline:
                raise Failure(f"no status {expected} within {timeout} s; the window shows {last}")
            time.sleep(0.1)

    def preview(self):
        """The widget right under the note label: the Live Photo preview."""
        window = self.main_window()
        note = self._find(window, lambda n: n.getRoleName() == "label" and n.name.startswith("照片只在这台"))
        if note is None:
            raise Failure("no note label in the window")
        column = note.parent
        siblings = self._children(column)
        index = next(i for i, s in enumerate(siblings) if s.name == note.name and s.getRoleName() == "label")
        if index + 1 >= len(siblings):
            raise Failure("nothing under the note label")
        return siblings[index + 1]

    def extents(self, node):
        e = node.queryComponent().getExtents(self._atspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def centre(self, node):
        x, y, w, h = self.extents(node)
        if w <= 0 or h <= 0:
            raise Failure(f"{node.getRoleName()} {node.name!r} has no area on screen")
        return x + w // 2, y + h // 2

    # --- real input

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
        return result.stdout

    def click(self, node):
        x, y = self.centre(node)
        # No --sync: it waits for a motion event, which never comes when the
        # pointer is already there. The server keeps the order anyway.
        self.xdotool("mousemove", x, y, "click", 1)

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", 8, text)

    def focused_window_name(self):
        try:
            return self.xdotool("getwindowfocus", "getwindowname").strip()
        except Failure:
            return ""

    def window_id(self, title=WINDOW_TITLE):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                             env=self.env, capture_output=True, text=True, timeout=30).stdout
        for wid in out.split():
            name = subprocess.run(["xdotool", "getwindowname", wid], env=self.env, capture_output=True,
                                  text=True, timeout=30).stdout.strip()
            if name == title:
                return int(wid)
        raise Failure(f"no visible X window titled {title!r}")

    def close_window(self):
        """What the title bar's close button does under a window manager."""
        self._x11.close_window(self.window_id())

    def preview_box(self):
        """The preview's rectangle on screen, read once per launch: the layout
        never changes, and a grab must not depend on the app answering."""
        if self._preview_box is None:
            self._preview_box = self.extents(self.preview())
        return self._preview_box

    def grab_preview(self):
        """The preview's pixels on screen as raw RGB bytes."""
        x, y, w, h = self.preview_box()
        result = subprocess.run(
            ["import", "-display", self.display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
             "-depth", "8", "rgb:-"], env=self.env, capture_output=True, timeout=30)
        if result.returncode != 0 or len(result.stdout) != w * h * 3:
            raise Failure(f"screen grab failed: {result.stderr.decode(errors='replace').strip()}")
        return result.stdout

    def preview_shows_movie(self):
        """What the preview says it shows: True while the picture on the
        screen is a frame of the movie (its accessible state "animated"),
        False while it is the still."""
        if self._preview_node is None:
            self._preview_node = self.preview()
        return self._preview_node.getState().contains(self._atspi.STATE_ANIMATED)

    def wait_preview_shows(self, movie, what, timeout):
        self.wait_for(what, lambda: self.preview_shows_movie() == movie, timeout)

    def wait_still_again(self, timeout):
        """Waits until the preview says it shows the still again (a run ends
        by itself at the movie's end, or when the deadlines give it up), then
        until its pixels on the screen rest, and returns them."""
        self.wait_preview_shows(False, "the still in the preview again", timeout)
        return self.wait_preview_at_rest(timeout)

    def wait_preview_at_rest(self, timeout):
        """Waits until the preview stops changing (three grabs over 0.8 s are
        alike: a playing movie changes far faster) and returns the last grab."""
        deadline = _deadline(timeout)
        previous, alike = self.grab_preview(), 0
        while True:
            time.sleep(0.4)
            current = self.grab_preview()
            alike = alike + 1 if mean_abs_difference(previous, current) < STILL else 0
            if alike >= 2:
                return current
            previous = current
            if time.monotonic() > deadline:
                raise Failure(f"the preview kept changing for {timeout} s")

    def hold_until_movie_frame(self, still, timeout):
        """Presses the left button on the preview and keeps it down until a
        grab shows a frame of the movie: taken while the preview says it
        shows the movie, and unlike `still` (the still is drawn the same way
        every time). Releases it then, well before the movie's end, and
        returns that grab; None when the run ended without one."""
        x, y, w, h = self.preview_box()
        self.xdotool("mousemove", x + w // 2, y + h // 2, "mousedown", 1)
        try:
            self.wait_preview_shows(True, "the movie under the held button", timeout)
            while self.preview_shows_movie():
                grab = self.grab_preview()
                if mean_abs_difference(grab, still) > STILL:
                    return grab
            return None
        finally:
            self.xdotool("mouseup", 1)

    def choose_folder(self, folder):
        """Clicks the choose button and picks `folder` in the folder sheet by
        typing its path and pressing the sheet's accept button."""
        window = self.main_window()
        choose = self.button(CHOOSE, window)
        if choose is None or not self.is_enabled(choose):
            raise Failure("the choose button is missing or disabled")
        self.click(choose)
        sheet = self.wait_for("folder sheet", self.dialog, 15)
        accept = self._find(sheet, lambda n: n.getRoleName() == "push button" and n.name == ACCEPT_FOLDER)
        if accept is None:
            raise Failure(f"the folder sheet has no {ACCEPT_FOLDER} button")
        field = self._find(sheet, lambda n: n.getRoleName() == "text")
        if field is None:
            raise Failure("the folder sheet has no text field")
        self.click(field)
        self.key("ctrl+a")
        self.type_text(folder)
        # A completion list may have opened under the field while typing; a
        # click elsewhere only closes it, so a person clicks the button again.
        for _ in range(3):
            time.sleep(0.3)
            self.click(accept)
            closes = _deadline(2)
            while time.monotonic() < closes:
                if self.dialog() is None:
                    return
                time.sleep(0.1)
        raise Failure(f"the folder sheet stayed open after three clicks on {ACCEPT_FOLDER}")


def mean_abs_difference(a, b):
    if len(a) != len(b) or not a:
        return 255.0
    step = 7  # every 7th byte is plenty for a picture-level comparison
    total = sum(abs(a[i] - b[i]) for i in range(0, len(a), step))
    return total / len(range(0, len(a), step))


def spread(pixels):
    """Standard deviation of the bytes: near 0 for an empty, flat area."""
    sample = pixels[::11]
    if not sample:
        return 0.0
    mean = sum(sample) / len(sample)
    return (sum((v - mean) ** 2 for v in sample) / len(sample)) ** 0.5


def run_scenarios(s, scenarios, fixtures, only, label, before_each=None):
    """Starts the session s, runs each scenario (those named in only, or all)
    and ends s; prints PASS, FAIL or SKIP per scenario, then a summary.
    Returns the exit status: 0 when none failed and one passed."""
    passed = failed = skipped = 0
    try:
        s.start()
        for name, scenario in scenarios:
            if only and name not in only:
                continue
            started = time.monotonic()
            try:
                if before_each:
                    before_each(s, name)
                note = scenario(s, fixtures)
                passed += 1
                print(f"PASS {name} ({time.monotonic() - started:.1f} s){': ' + note if note else ''}", flush=True)
            except Skipped as reason:
                skipped += 1
                print(f"SKIP {name}: {reason}", flush=True)
            except Exception as error:
                failed += 1
                detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
                print(f"FAIL {name} ({time.monotonic() - started:.1f} s): {detail}", flush=True)
                threads = s.describe_threads() if s.app is not None and s.app.poll() is None else []
                if threads:
                    print("  the app's threads:\n    " + "\n    ".join(threads), flush=True)
                log = s.app_log().strip()
                if log:
                    print("  app output (last 40 lines):\n    " + "\n    ".join(log.splitlines()[-40:]), flush=True)
            finally:
                s.kill_app()
    except Exception as error:
        failed += 1
        detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
        print(f"FAIL desktop: {detail}", flush=True)
    finally:
        s.close()
    print(f"{label}: {passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 0 if failed == 0 and passed > 0 else 1
