"""The real jiyu binary in a real GNOME Shell, started as Debian 12 starts it
(Wayland session, Xwayland for X clients), headless on a 1366x768 monitor.

    jiyu_gnome.py JIYU FIXTURES

Everything is private to the run: a system bus (the shell's login-manager
code needs one), a session bus, HOME and XDG_RUNTIME_DIR; gsd-xsettings gives
X clients the text scale, as in a GNOME session. Screenshots come from the
compositor (org.gnome.Shell.Screenshot, which answers the name
org.gnome.Screenshot); pointer and keys go through mutter's remote-desktop
interface, as a person's would, or through the app's accessibility tree.
Exit 77 (with the reason) where GNOME Shell cannot run here.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

from jiyu_desktop import CHOOSE, SAVE, WINDOW_TITLE, Failure, Session, _X11, _deadline, _die_with_parent, run_scenarios

SKIP = 77
PAIR = ("test.JPG", "test.mov")
SCREEN = (1366, 768)
HEADING_PREFIX = "把 Live"
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""
MONITORS_XML = """<monitors version="2">
  <configuration>
    <logicalmonitor>
      <x>0</x><y>0</y><scale>{scale}</scale><primary>yes</primary>
      <monitor>
        <monitorspec>
          <connector>Meta-0</connector><vendor>MetaVendor</vendor>
          <product>MetaVirtualMonitor</product><serial>0x00</serial>
        </monitorspec>
        <mode><width>{width}</width><height>{height}</height><rate>60.000</rate></mode>
      </monitor>
    </logicalmonitor>
  </configuration>
</monitors>
"""
GSD_XSETTINGS = "/usr/libexec/gsd-xsettings"
TOOLS = ("gnome-shell", "Xwayland", "gjs", "dbus-daemon", "xprop", "xwininfo", "xdotool", "gsettings", "convert")
# A point inside a notification banner (top centre, under the top bar) and
# not on its text, at scale 1, from the top.
BANNER_TOP = 50
ACCEPT_FOLDER = "选择此文件夹"
BTN_LEFT = 0x110


def skip_reason(fixtures):
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if not os.access(GSD_XSETTINGS, os.X_OK):
        missing.append("gsd-xsettings (gnome-settings-daemon)")
    if missing:
        return "missing: " + ", ".join(missing) + " (scripts/deps.sh test installs them)"
    for name in PAIR:
        if not os.path.isfile(os.path.join(fixtures, name)):
            return f"the real Live Photo pair is not at {fixtures} ({name} missing)"
    mode = os.stat("/tmp/.X11-unix").st_mode if os.path.isdir("/tmp/.X11-unix") else 0o1777
    if mode & 0o1777 != 0o1777:
        return "/tmp/.X11-unix is not world-writable, so mutter cannot start Xwayland (run-gnome.sh gives it one)"
    return None


def crop(path, box):
    """The rows of RGB bytes of box (x, y, w, h) of a screenshot."""
    x, y, w, h = box
    result = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                            capture_output=True, timeout=60)
    if result.returncode != 0 or len(result.stdout) != w * h * 3:
        raise Failure(f"cannot read {box} of {path}: {result.stderr.decode(errors='replace').strip()}")
    return [result.stdout[row * w * 3:(row + 1) * w * 3] for row in range(h)]


class GnomeSession(Session):
    """A headless GNOME Shell with Xwayland, and at most one app at a time."""

    def __init__(self, jiyu):
        super().__init__(jiyu)
        self._system_bus = self._shell = self._xsettings = None
        self._gio = self._glib = self._connection = self._remote = None

    def start(self):
        from gi.repository import Gio, GLib
        self._gio, self._glib = Gio, GLib
        self.system_socket = os.path.join(self.root, "system_bus_socket")
        config = os.path.join(self.root, "system.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=self.system_socket))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "QT_", "WAYLAND_", "DBUS_", "GDK_", "GTK_")) and k not in ("DISPLAY", "XAUTHORITY")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, LANG="C.UTF-8", LC_ALL="C.UTF-8",
                   XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland", XDG_SESSION_DESKTOP="gnome",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.system_socket)
        self._system_bus = subprocess.Popen(
            ["dbus-daemon", "--config-file", config, "--nofork", "--nopidfile"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "system-bus.log"), "wb"), preexec_fn=_die_with_parent)
        self._wait("the private system bus", lambda: os.path.exists(self.system_socket), 20)
        self._start_bus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        os.environ.update(DBUS_SESSION_BUS_ADDRESS=self.bus_address, XDG_RUNTIME_DIR=self.runtime,
                          DBUS_SYSTEM_BUS_ADDRESS=env["DBUS_SYSTEM_BUS_ADDRESS"])
        self._connection = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.env = env
        self.set_text_scale(1.0)
        self.screen, self.scale = SCREEN, 1
        self.shell_home = self.home
        # Windows appear at once, not with the shell's opening animation; the
        # pointer's way to a point crosses no hot corner.
        for key in ("enable-animations", "enable-hot-corners"):
            subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", key, "false"], env=env, check=True,
                           timeout=60)
        self.start_shell(SCREEN)
        if env.get("ASAN_OPTIONS"):
            env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        # The name the shell lets take screenshots.
        self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.gnome.Screenshot", 4)))
        import pyatspi  # noqa: E402 (needs the bus address set above)
        self._atspi = pyatspi
        pyatspi.setTimeout(5000, 15000)
        return self

    def start_shell(self, screen, scale=1):
        """GNOME Shell on a virtual monitor of that size and scale, Xwayland
        and gsd-xsettings; the remote-desktop session to give input through."""
        env = self.env
        self.screen, self.scale = screen, scale
        # The monitor's scale where GNOME's display settings keep it.
        os.makedirs(os.path.join(self.shell_home, ".config"), exist_ok=True)
        with open(os.path.join(self.shell_home, ".config", "monitors.xml"), "w") as f:
            f.write(MONITORS_XML.format(width=screen[0], height=screen[1], scale=scale))
        env = dict(env, HOME=self.shell_home)
        self._shell_log = os.path.join(self.root, f"shell-{screen[0]}x{screen[1]}.log")
        self._shell = subprocess.Popen(
            ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", f"{screen[0]}x{screen[1]}"], env=env,
            stdin=subprocess.DEVNULL, stdout=open(self._shell_log, "wb"),
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        display = self._wait("Xwayland's display in the shell's log", self._shell_display, 120)
        self._wait("the shell's notification service", lambda: self._has_owner("org.freedesktop.Notifications"), 120)
        self._wait("the shell's screenshot service", lambda: self._has_owner("org.gnome.Shell.Screenshot"), 60)
        auth = self._wait("Xwayland's authority file",
                          lambda: (glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*")) or [None])[-1], 60)
        self.env.update(DISPLAY=display, XAUTHORITY=auth, WAYLAND_DISPLAY="wayland-0",
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.update(DISPLAY=display, XAUTHORITY=auth)
        os.environ.update(DISPLAY=display, XAUTHORITY=auth)
        self._x11 = _X11(display)
        # What gnome-session starts with Xwayland: the X clients' settings
        # (Xft.dpi from the text scale and the monitor's scale).
        self._xsettings = subprocess.Popen(
            [GSD_XSETTINGS], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "xsettings.log"), "ab"), preexec_fn=_die_with_parent)
        self._wait("Xft.dpi from gsd-xsettings", lambda: self.xft_dpi() is not None, 60)
        self._start_remote_desktop()

    def stop_shell(self):
        for proc in (self._xsettings, self._shell):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._xsettings = self._shell = None
        for path in glob.glob(os.path.join(self.runtime, ".mutter-Xwaylandauth.*")):
            os.remove(path)
        self._wait("the shell gone from the bus", lambda: not self._has_owner("org.gnome.Shell"), 60)

    def _wait(self, what, probe, timeout):
        """wait_for, which also ends when the shell has gone."""
        def while_the_shell_runs():
            if self._shell is not None and self._shell.poll() is not None:
                raise Failure(f"gnome-shell exited ({self._shell.returncode}) while waiting for {what}; "
                              f"its log ends:\n{self.shell_log()[-2000:]}")
            return probe()

        return self.wait_for(what, while_the_shell_runs, timeout)

    def shell_log(self):
        try:
            with open(self._shell_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (OSError, AttributeError):
            return ""

    def _shell_display(self):
        found = re.search(r"Using public X11 display (:\d+)", self.shell_log())
        return found.group(1) if found else None

    def _call(self, dest, path, interface, method, args=None, timeout_ms=30000):
        return self._connection.call_sync(dest, path, interface, method, args, None, self._gio.DBusCallFlags.NONE,
                                          timeout_ms, None)

    def _has_owner(self, name):
        return self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          self._glib.Variant("(s)", (name,))).unpack()[0]

    def set_text_scale(self, factor):
        subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "text-scaling-factor", str(factor)],
                       env=self.env, check=True, timeout=60)

    def xft_dpi(self):
        try:
            # The first X client starts Xwayland, which takes its time on a
            # loaded machine.
            out = subprocess.run(["xprop", "-root", "RESOURCE_MANAGER"], env=self.env, capture_output=True,
                                 text=True, timeout=60).stdout
        except subprocess.TimeoutExpired:
            return None
        found = re.search(r"Xft\.dpi:\\t(\d+)", out)
        return int(found.group(1)) if found else None

    def close(self):
        self.kill_app()
        for proc in (self._xsettings, self._shell, self._system_bus):
            if proc is None:
                continue
            # With what each started (Xwayland, the shell's helpers).
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        self._xsettings = self._shell = self._system_bus = None
        super().close()

    # --- the compositor's view and input

    def screenshot(self, name):
        path = os.path.join(self.root, name + ".png")
        ok, _ = self._call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                           "Screenshot", self._glib.Variant("(bbs)", (False, False, path))).unpack()
        if not ok:
            raise Failure("the shell took no screenshot")
        return path

    def _start_remote_desktop(self):
        path = self._call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                          "org.gnome.Mutter.RemoteDesktop", "CreateSession").unpack()[0]
        self._remote = path
        self._remote_call("Start")

    def _remote_call(self, method, signature=None, args=None):
        self._call("org.gnome.Mutter.RemoteDesktop", self._remote, "org.gnome.Mutter.RemoteDesktop.Session", method,
                   self._glib.Variant(signature, args) if signature else None)

    def pointer_click(self, x, y):
        """A left click at (x, y) of the screen, through the compositor."""
        # Relative moves are not accelerated for this device: into the
        # bottom right corner first (the top left one is the shell's hot
        # corner), then to the point.
        # Moves are in the monitor's logical pixels.
        width, height = self.screen
        self._remote_call("NotifyPointerMotionRelative", "(dd)", (10.0 * width, 10.0 * height))
        self._remote_call("NotifyPointerMotionRelative", "(dd)",
                          ((x - width + 1) / self.scale, (y - height + 1) / self.scale))
        self._remote_call("NotifyPointerButton", "(ib)", (BTN_LEFT, True))
        self._remote_call("NotifyPointerButton", "(ib)", (BTN_LEFT, False))

    # --- the app's X windows, as mutter manages them

    def _app_node(self):
        # One app at a time: the one showing our window (the toolkit inside
        # the process, GTK for the chooser, registers beside Qt).
        desktop = self._atspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            node = desktop.getChildAtIndex(i)
            try:
                if node is not None and node.name == "jiyu" and any(
                        c.getRoleName() == "frame" and c.name == WINDOW_TITLE for c in self._children(node)):
                    node.set_cache_mask(self._atspi.Atspi.Cache.NONE)
                    return node
            except Exception:
                continue
        return None

    def x_windows(self):
        """{title: X window id} of the app's mapped windows."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)], env=self.env,
                             capture_output=True, text=True, timeout=30).stdout
        found = {}
        for wid in out.split():
            name = subprocess.run(["xdotool", "getwindowname", wid], env=self.env, capture_output=True, text=True,
                                  timeout=30).stdout.strip()
            found[name] = int(wid)
        return found

    def xprop(self, window, prop):
        return subprocess.run(["xprop", "-id", str(window), prop], env=self.env, capture_output=True, text=True,
                              timeout=30).stdout.strip()

    def geometry(self, window):
        """(x, y, width, height) of the window's content on the screen, in
        the screen's pixels."""
        out = subprocess.run(["xwininfo", "-id", str(window)], env=self.env, capture_output=True, text=True,
                             timeout=30).stdout
        value = {key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
                 for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"], value["Height"])

    def frame_extents(self, window):
        found = re.search(r"= (\d+), (\d+), (\d+), (\d+)", self.xprop(window, "_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in found.groups()) if found else None

    def stacking(self):
        out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=self.env, capture_output=True,
                             text=True, timeout=30).stdout
        return [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", out)]


def ink_width(rows):
    """From the first to the last column in which some pixel is much darker
    than the brightest (the background): how wide the text is drawn. Over a
    whole line this is far less rounded by hinting than the glyphs' height."""
    if not rows or not rows[0]:
        return 0
    columns = len(rows[0]) // 3
    sums = [[line[3 * c] + line[3 * c + 1] + line[3 * c + 2] for c in range(columns)] for line in rows]
    brightest = max(max(line) for line in sums)
    inked = [c for c in range(columns) if min(line[c] for line in sums) < brightest - 240]
    return inked[-1] - inked[0] + 1 if inked else 0


def keep_screenshot(shot, name):
    """With JIYU_GNOME_SHOTS naming a folder, the screenshots measured are
    kept there (docs/screenshots comes from such a run)."""
    folder = os.environ.get("JIYU_GNOME_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(shot, os.path.join(folder, f"gnome-{name}.png"))


def settled_heading_width(s, name):
    """heading_width once two screenshots in a row show the same window:
    the compositor maps a window with an animation, and the app may still be
    drawing."""
    previous, deadline = None, _deadline(60)
    for attempt in range(1000):
        shot = s.screenshot(f"{name}-{attempt}")
        window_pixels, measured = heading_width(s, shot)
        if previous is not None and window_pixels is not None and window_pixels == previous and measured[0] > 0:
            keep_screenshot(shot, name)
            return measured
        previous = window_pixels
        if time.monotonic() > deadline:
            break
    where = f"partly off the screen at {measured[1]}" if window_pixels is None else "changing or without heading"
    raise Failure(f"the window was still {where} after 60 s")


def heading_width(s, shot):
    """The window's pixels in the compositor's screenshot, and the heading's
    text width there, the scale the window is drawn at and its X window."""
    windows = s.x_windows()
    if WINDOW_TITLE not in windows:
        raise Failure(f"the window is not an X client under Xwayland (the app's X windows: {windows})")
    wid = windows[WINDOW_TITLE]
    gx, gy, gw, gh = s.geometry(wid)
    if gx < 0 or gy < 0 or gx + gw > s.screen[0] or gy + gh > s.screen[1]:
        # Not (yet) where the app and mutter put it: not settled.
        return None, (0, (gx, gy, gw, gh), wid)
    window = s.main_window()
    wx, wy, ww, wh = s.extents(window)
    heading = s._find(window, lambda n: n.getRoleName() == "label" and n.name.startswith(HEADING_PREFIX))
    if heading is None:
        raise Failure("no heading label in the window")
    hx, hy, hw, hh = s.extents(heading)
    # The accessibility tree speaks the window's own (logical) pixels.
    scale = gw / ww
    left, top = int((hx - wx) * scale), int((hy - wy) * scale)
    rows = crop(shot, (gx, gy, gw, gh))
    heading_rows = [row[3 * left:3 * (left + int(hw * scale))] for row in rows[top:top + int(hh * scale)]]
    return b"".join(rows), (ink_width(heading_rows), scale, wid)


def check_fits_with_gnome_frame(s, wid):
    left, right, top, bottom = s.frame_extents(wid) or (0, 0, 0, 0)
    if top < 20:
        raise Failure(f"mutter drew no title bar over the window (frame extents {left, right, top, bottom})")
    allowed = s.xprop(wid, "_NET_WM_ALLOWED_ACTIONS")
    if "_NET_WM_ACTION_CLOSE" not in allowed or "MAXIMIZE" in allowed:
        raise Failure(f"GNOME's frame should offer close and no maximise for the fixed window: {allowed}")
    x, y, w, h = s.geometry(wid)
    frame = (x - left, y - top, x + w + right, y + h + bottom)
    width, height = s.screen
    if frame[0] < 0 or frame[1] < 0 or frame[2] > width or frame[3] > height:
        raise Failure(f"the window's frame {frame} is not inside the {width}x{height} screen")
    return frame


def launch(s, name, extra_env=None):
    s.base = s.fresh_home(name)
    config = os.path.join(s.base, "config")
    os.makedirs(config)
    s.launch(extra_env={"XDG_CONFIG_HOME": config, **(extra_env or {})})
    window = s.wait_main_window(60)
    s.wait_for("the window on screen", lambda: s.is_showing(window), 30)
    # GNOME's Wayland session: the app chose Xwayland by itself.
    s.wait_for("the window as an X client of Xwayland", lambda: WINDOW_TITLE in s.x_windows(), 30)
    return config


def quit_app(s):
    """Ctrl+Q through the app's own menu entry (the accessibility tree's
    action), and the app's exit."""
    s.xdotool("windowactivate", "--sync", s.x_windows()[WINDOW_TITLE])
    s.xdotool("key", "--clearmodifiers", "ctrl+q")
    status = s.wait_exit(20)
    if status != 0:
        raise Failure(f"Ctrl+Q: the app ended with {status}, expected 0")


def scenario_large_text_grows_and_fits(s, fixtures):
    heights = {}
    clear_banners(s)
    for factor in (1.0, 1.25):
        s.set_text_scale(factor)
        s._wait(f"Xft.dpi for text scale {factor}", lambda: s.xft_dpi() == round(96 * factor), 30)
        launch(s, f"text-{factor}")
        heights[factor], scale, wid = settled_heading_width(s, f"text-{factor}")
        frame = check_fits_with_gnome_frame(s, wid)
        s.kill_app()
        if factor == 1.25 and scale < 1.2:
            raise Failure(f"at text scale 1.25 the window is drawn at scale {scale:.2f}")
    s.set_text_scale(1.0)
    if heights[1.25] < 1.15 * heights[1.0]:
        raise Failure(f"the heading is {heights[1.25]} px wide at Large Text and {heights[1.0]} px at 1.0")
    return f"heading {heights[1.0]} px wide at 1.0, {heights[1.25]} px at 1.25; frame at 1.25 {frame}"


def scenario_chooser_stays_with_its_window(s, fixtures):
    config = launch(s, "chooser")
    choose = s.button(CHOOSE)
    choose.queryAction().doAction(0)
    chooser = s.wait_for("the folder chooser's X window", lambda: s.x_windows().get("选择此文件夹"), 30)
    main = s.x_windows()[WINDOW_TITLE]
    transient = s.xprop(chooser, "WM_TRANSIENT_FOR")
    if f"0x{main:x}" not in transient:
        raise Failure(f"the chooser is not transient for the window: {transient}")
    if "_NET_WM_STATE_MODAL" not in s.xprop(chooser, "_NET_WM_STATE"):
        raise Failure("the chooser is not modal")
    # A click on the window (where its frame is) leaves the chooser above it.
    x, y, w, h = s.geometry(main)
    s.pointer_click(x + w // 2, y + h // 2)
    s._wait("the chooser above the window after the click",
            lambda: main in s.stacking() and chooser in s.stacking()
            and s.stacking().index(chooser) > s.stacking().index(main), 10)
    # Closed as its title bar's close button would.
    s._x11.close_window(chooser)
    s.wait_for("the chooser to close", lambda: "选择此文件夹" not in s.x_windows(), 30)
    left = [os.path.relpath(os.path.join(d, f), config) for d, _, files in os.walk(config) for f in files]
    if left:
        raise Failure(f"the chooser left files in the configuration folder: {left}")
    s.kill_app()


def scenario_scale_2_sharp_and_fits(s, fixtures):
    """A 2560x1440 monitor at scale 2, with and without Large Text: mutter
    shows X windows pixel for pixel, and the window's X window is drawn at
    the monitor's scale times the text scale, so its text is drawn at the
    screen's own pixels, not enlarged; the window fits the screen."""
    widths = {}
    s.stop_shell()
    s.start_shell((2560, 1440), scale=2)
    try:
        clear_banners(s)
        for factor in (1.0, 1.25):
            s.set_text_scale(factor)
            dpi = round(96 * 2 * factor)
            s._wait(f"Xft.dpi {dpi}", lambda: s.xft_dpi() == dpi, 60)
            launch(s, f"scale-2-text-{factor}")
            widths[factor], drawn, wid = settled_heading_width(s, f"scale-2-text-{factor}")
            frame = check_fits_with_gnome_frame(s, wid)
            s.kill_app()
            if abs(drawn - 2 * factor) > 0.05:
                raise Failure(f"at scale 2 and text scale {factor} the window is drawn at {drawn:.2f}")
        if widths[1.25] < 1.15 * widths[1.0]:
            raise Failure(f"at scale 2 the heading is {widths[1.25]} px wide with Large Text, {widths[1.0]} px without")
    finally:
        # The app would end with its display, and the wait for the shell
        # would take that for the fault.
        s.kill_app()
        s.set_text_scale(1.0)
        s.stop_shell()
        s.start_shell(SCREEN)
    return f"heading {widths[1.0]} px wide at scale 2, {widths[1.25]} px with Large Text; frame {frame}"


def dark_grey(pixel):
    r, g, b = pixel
    return 20 < min(r, g, b) and max(r, g, b) < 100 and max(r, g, b) - min(r, g, b) < 16


def banner_probe(s):
    return s.screen[0] // 2, BANNER_TOP * s.scale


def banner_shown(s, name):
    return dark_grey(crop(s.screenshot(name), (*banner_probe(s), 1, 1))[0])


def click_banner(s):
    x, y = banner_probe(s)
    s.pointer_click(x, y + 30 * s.scale)


def clear_banners(s):
    """Leaves the overview the shell starts in, and dismisses the shell's own
    notices (a session as root, no screen lock): a banner stays until the
    user is active, and ours would queue behind them."""
    deadline, clear = _deadline(120), 0
    while clear < 2:
        if time.monotonic() > deadline:
            raise Failure("the shell's overview or banners did not go within 120 s")
        shot = s.screenshot("banner")
        # The overview's dark grey where the desktop's blue would be.
        if dark_grey(crop(shot, (20, s.screen[1] // 2, 1, 1))[0]):
            clear = 0
            s.pointer_click(s.screen[0] // 2, s.screen[1] // 2)
        elif dark_grey(crop(shot, (*banner_probe(s), 1, 1))[0]):
            clear = 0
            click_banner(s)
        else:
            clear += 1


def start_service(s, script, log_path):
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), script),
                             log_path], env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=_die_with_parent)
    if proc.stdout.readline().strip() != b"ready":
        proc.kill()
        raise Failure(f"{script} did not take its name on the session bus")
    return proc


def save_pair(s, fixtures):
    """Launches the app with the pair in its download folder (where the
    chooser opens), chooses that folder and saves; returns the stored photo."""
    config = launch(s, "notice-" + str(time.monotonic()))
    downloads = os.path.join(s.home, "Downloads")
    os.makedirs(downloads)
    for name in PAIR:
        shutil.copyfile(os.path.join(fixtures, name), os.path.join(downloads, name))
    s.button(CHOOSE).queryAction().doAction(0)
    accept = s.wait_for("the chooser's accept button", lambda: gtk_button(s, ACCEPT_FOLDER), 30)
    accept.queryAction().doAction(0)
    s.wait_status("verified", 60, fail_on=("verifyFailed", "folderUnreadable", "pairNotUnique"))
    s.button(SAVE).queryAction().doAction(0)
    s.wait_status("saved", 60, fail_on=("saveFailed", "accessDenied"))
    stored = glob.glob(os.path.join(s.home, "Pictures", "*", "assets", "*", "test.JPG"))
    if len(stored) != 1:
        raise Failure(f"after 'saved' the library holds {stored}")
    return stored[0], config


def gtk_button(s, name):
    """A button of the desktop's chooser (GTK, registered beside Qt)."""
    desktop = s._atspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        node = desktop.getChildAtIndex(i)
        try:
            if node.name == "jiyu":
                found = s._find(node, lambda n: n.getRoleName() == "push button" and n.name == name and s.is_showing(n))
                if found is not None:
                    return found
        except Exception:
            continue
    return None


def scenario_notice_click_shows_the_photo(s, fixtures):
    clear_banners(s)
    invoked = []
    s._connection.signal_subscribe(None, "org.freedesktop.Notifications", "ActionInvoked", None, None,
                                   s._gio.DBusSignalFlags.NONE, lambda *args: invoked.append(args[5].unpack()), None)
    shown = os.path.join(s.root, "file-manager.jsonl")
    files = start_service(s, "fake_file_manager.py", shown)
    try:
        photo, _ = save_pair(s, fixtures)
        s._wait("the notice's banner", lambda: banner_shown(s, "notice"), 60)
        click_banner(s)
        expected = "file://" + urllib.parse.quote(photo)

        def shown_items():
            try:
                with open(shown, encoding="utf-8") as f:
                    return [json.loads(line) for line in f if line.strip()]
            except OSError:
                return None

        calls = s._wait("ShowItems from the notice's click", shown_items, 30)
        if calls != [{"method": "ShowItems", "uris": [expected]}]:
            context = s._glib.MainContext.default()
            while context.pending():
                context.iteration(False)
            raise Failure(f"the click asked the file manager for {calls}, expected ShowItems of {expected}; "
                          f"the shell said {invoked}")
    finally:
        files.kill()
        files.wait()
    quit_app(s)


def scenario_notice_goes_with_the_app(s, fixtures):
    clear_banners(s)
    closed = []
    subscription = s._connection.signal_subscribe(
        None, "org.freedesktop.Notifications", "NotificationClosed", "/org/freedesktop/Notifications", None,
        s._gio.DBusSignalFlags.NONE, lambda *args: closed.append(args[5].unpack()), None)
    try:
        save_pair(s, fixtures)
        s._wait("the notice's banner", lambda: banner_shown(s, "notice"), 60)
        quit_app(s)
        context = s._glib.MainContext.default()

        def closed_by_the_app():
            while context.pending():
                context.iteration(False)
            # Reason 3: closed by a CloseNotification call.
            return [c for c in closed if c[1] == 3]

        s._wait("the notice taken back (NotificationClosed, reason 3)", closed_by_the_app, 30)
    finally:
        s._connection.signal_unsubscribe(subscription)


SCENARIOS = [
    ("large_text_grows_and_fits", scenario_large_text_grows_and_fits),
    ("chooser_stays_with_its_window", scenario_chooser_stays_with_its_window),
    ("notice_click_shows_the_photo", scenario_notice_click_shows_the_photo),
    ("notice_goes_with_the_app", scenario_notice_goes_with_the_app),
    ("scale_2_sharp_and_fits", scenario_scale_2_sharp_and_fits),
]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    jiyu, fixtures, only = os.path.abspath(argv[1]), os.path.abspath(argv[2]), set(argv[3:])
    reason = skip_reason(fixtures)
    if reason:
        print(f"SKIP: {reason}")
        return SKIP
    return run_scenarios(GnomeSession(jiyu), SCENARIOS, fixtures, only, "gnome")

if __name__ == "__main__":
    sys.exit(main(sys.argv))
