"""End-to-end scenarios of the real jiyu binary, and the peak-memory figure.

    jiyu_e2e.py test JIYU FIXTURES   runs every scenario; exit 0 when all pass
    jiyu_e2e.py rss  JIYU FIXTURES   prints "rss-verified: N MB (target < 125 MB)"
    jiyu_e2e.py rss-session JIYU FIXTURES
                                     prints "rss-session: N MB (target < 125 MB)"
    jiyu_e2e.py gnome JIYU FIXTURES  the scenarios in a real GNOME Shell (jiyu_gnome.py)

FIXTURES is the folder holding the real iPhone pair (test.JPG, test.mov); it
is copied, never used in place. Exit 77 when it or a tool is missing.
"""

import glob
import hashlib
import json
import os
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import traceback

# The script's own folder is first on sys.path.
from jiyu_desktop import (CHOOSE, LIBRARY_FOLDER, PREVIEW_SIZE, SAVE, STATUS, STATUS_ID, STILL, WINDOW_TITLE,
                          Failure, Session, Skipped, mean_abs_difference, missing_tools, run_scenarios, spread)

SKIP = 77
PAIR = ("test.JPG", "test.mov")


def skip_reason(fixtures):
    for name in PAIR:
        if not os.path.isfile(os.path.join(fixtures, name)):
            return f"the real Live Photo pair is not at {fixtures} ({name} missing)"
    # Looked up, not imported: importing pyatspi would reach for a session
    # bus before the scenario has started its own.
    try:
        import importlib.util
        import gi
        gi.require_version("Atspi", "2.0")
        if importlib.util.find_spec("pyatspi") is None:
            raise ImportError("no module named pyatspi")
    except Exception as error:  # ImportError, or a typelib that is not there
        return f"python3-pyatspi is not usable by {sys.executable}: {error}"
    missing = missing_tools()
    if missing:
        return "missing tools: " + ", ".join(missing)
    return None


def copy_pair(fixtures, folder):
    os.makedirs(folder)
    for name in PAIR:
        shutil.copyfile(os.path.join(fixtures, name), os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o644)
    return folder


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.digest()


def read_library(home):
    """(library folder, assets, resources) of the library under the Pictures
    folder, or None when it has no catalogue; resources as (type, stored
    path, size, sha256)."""
    library = os.path.join(home, "Pictures", LIBRARY_FOLDER)
    # This machine's catalogue of the library lives in its state folder.
    found = glob.glob(os.path.join(home, ".local", "state", "jiyu", "libraries", "*", "catalogue.sqlite"))
    if len(found) != 1:
        return None
    catalogue = found[0]
    db = sqlite3.connect(f"file:{catalogue}?mode=ro", uri=True)
    try:
        assets = db.execute("SELECT uuid, content_identifier FROM asset").fetchall()
        resources = db.execute("SELECT type, stored_path, size, sha256 FROM resource ORDER BY type").fetchall()
    finally:
        db.close()
    return library, assets, resources


def check_library_holds_pair(s, folder):
    found = read_library(s.home)
    if found is None:
        raise Failure(f"no catalogue.sqlite under {s.home}/.local/state/jiyu after 'saved'")
    library, assets, resources = found
    if len(assets) != 1:
        raise Failure(f"the catalogue holds {len(assets)} assets, expected 1")
    if [r[0] for r in resources] != [1, 9]:
        raise Failure(f"the catalogue's resources have types {[r[0] for r in resources]}, expected [1, 9]")
    for (kind, stored, size, digest), source in zip(resources, PAIR):
        stored = stored.decode() if isinstance(stored, bytes) else stored
        path = os.path.join(library, stored)
        if os.path.isabs(stored) or not os.path.realpath(path).startswith(os.path.realpath(library) + os.sep):
            raise Failure(f"resource {kind} is stored outside the library: {stored!r}")
        original = os.path.join(folder, source)
        if not os.path.isfile(path):
            raise Failure(f"resource {kind}: {stored} is not in the library")
        with open(path, "rb") as a, open(original, "rb") as b:
            if a.read() != b.read():
                raise Failure(f"resource {kind}: {stored} differs from {source}")
        if size != os.path.getsize(original) or bytes(digest) != sha256(original):
            raise Failure(f"resource {kind}: the catalogue's size or sha256 does not match {source}")


def quit_with_ctrl_q(s):
    # Keys go to the focused window; with no window manager to hand focus
    # back after the sheet, give it to the main window as a click would.
    if s.focused_window_name() != WINDOW_TITLE:
        s.xdotool("windowfocus", "--sync", s.window_id())
    s.key("ctrl+q")
    status = s.wait_exit(10)
    if status is None:
        raise Failure("Ctrl+Q: the app still runs 10 s later")
    if status != 0:
        raise Failure(f"Ctrl+Q: the app exited with status {status}, expected 0")


def launch_and_check_window(s):
    s.launch()
    window = s.wait_main_window()
    s.wait_for("window on screen", lambda: s.is_showing(window), 10)
    if s.status() != "introHint":
        raise Failure(f"at launch the status is {s.status()}, expected introHint")
    choose, save = s.button(CHOOSE), s.button(SAVE)
    if choose is None or save is None:
        raise Failure("the window lacks one of its two buttons")
    if not s.is_enabled(choose) or s.is_enabled(save):
        raise Failure("at launch the choose button must be enabled and the save button disabled")
    size = tuple(s.preview_box()[2:])
    if size != PREVIEW_SIZE:
        raise Failure(f"the preview under the note is {size[0]}x{size[1]}, expected 380x360")
    return window


def verify_pair(s, folder):
    """Chooses the folder and waits for 'verified'; then for the movie that
    verification plays by itself and for its end, as the preview says them
    (its accessible state: animated while it shows the movie). Returns the
    preview at rest afterwards, the still.

    Pictures alone cannot tell when the movie starts: it starts with
    'verified', so on a busy machine the first grab after it already holds
    a movie frame, which once stood in for the still here."""
    s.choose_folder(folder)
    s.wait_status("verified", 30, fail_on=("verifyFailed", "folderUnreadable", "pairNotUnique"))
    if not s.is_enabled(s.button(SAVE)):
        raise Failure("after 'verified' the save button is still disabled")
    # The movie starts in the same step as 'verified' and lasts seconds;
    # 15 s is the deadline the preview gives its first frame.
    try:
        s.wait_preview_shows(True, "movie in the preview after 'verified'", 15)
    except Failure:
        raise Failure("verification did not play the movie in the preview") from None
    return s.wait_still_again(20)


def start_fake_notifications(s, log_path):
    """Starts tests/e2e/fake_notifications.py on the session's bus; returns
    once it owns the notification service's name."""
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, os.path.join(here, "fake_notifications.py"), log_path],
                            env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if ready and proc.stdout.readline().strip() == b"ready":
            return proc
        if proc.poll() is not None:
            break
    proc.kill()
    raise Failure("the fake notification service did not take its name on the session bus")


def check_one_saved_notice(log_path, photo_name):
    """One notification per save: from 霁屿, naming the photo and the
    library, with the action that shows it in the file manager."""
    deadline = time.monotonic() + 10
    lines = []
    while time.monotonic() < deadline:
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
            if lines:
                break
        time.sleep(0.1)
    time.sleep(0.5)   # a second one would arrive now
    with open(log_path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f if line.strip()]
    if len(lines) != 1:
        raise Failure(f"after 'saved' the desktop got {len(lines)} notifications, not one")
    notice = lines[0]
    if notice["app"] != "霁屿" or photo_name not in notice["body"] or "霁屿照片库" not in notice["body"]:
        raise Failure(f"the saved notification does not say where the Live Photo went: {notice}")
    if "在文件管理器中显示" not in notice["actions"][1::2]:
        raise Failure(f"the saved notification has no action to show it in the file manager: {notice['actions']}")


def make_big_pair(s, fixtures):
    """A movie several hundred megabytes long: the pair with a top-level
    'free' box of 400 MB after its last box, which readers skip."""
    folder = os.path.join(s.base, "big")
    os.makedirs(folder)
    shutil.copyfile(os.path.join(fixtures, "test.JPG"), os.path.join(folder, "test.JPG"))
    with open(os.path.join(fixtures, "test.mov"), "rb") as source, open(os.path.join(folder, "test.mov"), "wb") as movie:
        shutil.copyfileobj(source, movie)
        size = 400 << 20
        movie.write(b"\x00\x00\x00\x01free" + (size + 16).to_bytes(8, "big"))
        block = os.urandom(1 << 20)
        for _ in range(size >> 20):
            movie.write(block)
    return folder


def start_save_until_staged(s):
    """Clicks 存入照片 and returns, with the staging folder's path, as soon as
    the save has started writing its copies there.

    A save writes into staging/ before it can end, and its status stays
    'requestingAccess' until it has ended: the wait is for one or the other,
    however long a busy disk takes to make the library (its catalogue is
    synced to the disk first), never for a fixed time."""
    staging = os.path.join(s.home, "Pictures", LIBRARY_FOLDER, "staging")
    s.click(s.button(SAVE))
    s.wait_status("requestingAccess", 30, fail_on=("saved", "saveFailed", "accessDenied"))
    next_look = 0.0
    while not (os.path.isdir(staging) and os.listdir(staging)):
        if time.monotonic() >= next_look:
            if s.app.poll() is not None:
                raise Failure(f"the app ended (status {s.app.returncode}) before the save was seen copying")
            if s.status() != "requestingAccess":
                raise Failure(f"the save ended ({s.status()}) without being seen copying into staging/")
            next_look = time.monotonic() + 0.5
        time.sleep(0.002)
    return staging


# --- scenarios


def scenario_verify_play_save_quit(s, fixtures):
    folder = copy_pair(fixtures, os.path.join(s.base, "pair"))
    launch_and_check_window(s)

    rest = verify_pair(s, folder)
    if spread(rest) < 10:
        raise Failure("after the movie that verification played, the preview shows no picture")

    # Held, the movie plays; let go early, the still comes back. A preview
    # left on the last frame it drew would show the frame of the release
    # here and the movie's last frame at rest before: the two would differ.
    frame = s.hold_until_movie_frame(rest, 15)
    if frame is None:
        raise Failure("press and hold: no grab of the preview showed a movie frame while it played")
    after = s.wait_still_again(20)
    if mean_abs_difference(after, rest) > STILL:
        raise Failure("after the movie that verification played, or after the button was released, the preview "
                      f"does not show the still again (the two pictures differ by {mean_abs_difference(after, rest):.1f})")

    before = read_library(s.home)
    if before is not None and before[1]:
        raise Failure("the library holds an asset before '存入照片' was clicked")
    # A notification service on this desktop's bus, as desktops run one.
    notices = os.path.join(s.base, "notifications.jsonl")
    service = start_fake_notifications(s, notices)
    try:
        s.click(s.button(SAVE))
        s.wait_status("saved", 60, fail_on=("saveFailed", "accessDenied"))
        if not s.is_enabled(s.button(CHOOSE)) or s.is_enabled(s.button(SAVE)):
            raise Failure("after 'saved' the choose button must be enabled and the save button disabled")
        check_library_holds_pair(s, folder)
        check_one_saved_notice(notices, "test.JPG")
    finally:
        service.kill()
        service.wait()

    quit_with_ctrl_q(s)


class NameChanges:
    """The status texts the window announces to assistive technology, as a
    screen reader hears them: one per name change of the status label
    (AT-SPI object:property-change:accessible-name)."""

    EVENT = "object:property-change:accessible-name"

    def __init__(self, s):
        self.s = s
        self.heard = []
        s._atspi.Registry.registerEventListener(self._on_change, self.EVENT)

    def _on_change(self, event):
        # Read when the events are pumped: by then the label may show a
        # later text, so what counts is one event per change.
        try:
            if event.source.getRoleName() == "label" and event.source.name in STATUS_ID:
                self.heard.append(STATUS_ID[event.source.name])
        except Exception:  # gone by the time the event is read
            pass

    def wait(self, count, timeout):
        """Pumps the events until `count` were heard or timeout passed;
        returns what was heard."""
        from gi.repository import GLib
        context = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.heard) < count:
            while context.iteration(False):
                pass
            time.sleep(0.05)
        return list(self.heard)

    def close(self):
        self.s._atspi.Registry.deregisterEventListener(self._on_change, self.EVENT)


def scenario_empty_folder_asks_for_one_pair(s, fixtures):
    """Two wrong folders in a row: the same outcome twice is heard twice."""
    folder = os.path.join(s.base, "empty")
    os.makedirs(folder)
    other = os.path.join(s.base, "also-empty")
    os.makedirs(other)
    launch_and_check_window(s)
    changes = NameChanges(s)
    try:
        s.choose_folder(folder)
        s.wait_status("pairNotUnique", 15, fail_on=("verifying", "verifyFailed", "verified", "folderUnreadable"))
        if s.is_enabled(s.button(SAVE)):
            raise Failure("after 'pairNotUnique' the save button is enabled")
        # The first is heard before the second choice is made.
        first = changes.wait(1, 10)
        s.choose_folder(other)
        heard = changes.wait(2, 10)
        if heard != ["pairNotUnique", "pairNotUnique"] or first != ["pairNotUnique"]:
            raise Failure(f"two empty folders in a row: the status label announced {heard}, "
                          "expected pairNotUnique twice")
    finally:
        changes.close()
    quit_with_ctrl_q(s)


def scenario_keyboard_focus_returns_after_the_sheet(s, fixtures):
    """With a screen reader listening, the keyboard comes back to the choose
    button when the folder sheet closes, cancelled or confirmed, and Tab goes
    on from there."""
    folder = os.path.join(s.base, "empty")
    os.makedirs(folder)
    launch_and_check_window(s)
    # As Orca does: listeners for focus and for the window's events.
    events = []
    listen = ("focus:", "object:state-changed:focused", "window:activate", "window:deactivate",
              "object:property-change:accessible-name")

    def on_event(event):
        events.append(event.type)

    for kind in listen:
        s._atspi.Registry.registerEventListener(on_event, kind)
    try:
        if s.focused_window_name() != WINDOW_TITLE:
            s.xdotool("windowfocus", "--sync", s.window_id())
        for how in ("Escape", "confirm"):
            choose = s.button(CHOOSE)
            if not choose.getState().contains(s._atspi.STATE_FOCUSED):
                raise Failure(f"before the sheet ({how}) the choose button does not have the keyboard focus")
            s.key("Return")
            sheet = s.wait_for("folder sheet opened by Return", s.dialog, 15)
            if how == "Escape":
                s.key("Escape")
            else:
                field = s._find(sheet, lambda n: n.getRoleName() == "text")
                if field is None:
                    raise Failure("the folder sheet has no text field")
                s.key("ctrl+a")
                s.type_text(folder)
                time.sleep(0.3)
                s.key("Return")
                s.wait_status("pairNotUnique", 15, fail_on=("verifying", "folderUnreadable"))
            s.wait_for(f"folder sheet closed ({how})", lambda: s.dialog() is None, 10)
            # The sheet's window is gone; the keyboard is back on the button
            # that opened it, and says so.
            try:
                s.wait_for(f"the keyboard on the choose button after the sheet closed ({how})",
                           lambda: s.button(CHOOSE).getState().contains(s._atspi.STATE_FOCUSED), 10)
            except Failure as error:
                focused = s._find(s._app_node(), lambda n: n.getState().contains(s._atspi.STATE_FOCUSED))
                where = f"{focused.getRoleName()} {focused.name!r}" if focused is not None else "nothing"
                raise Failure(f"{error}; {where} has it, the X focus is on {s.focused_window_name()!r}") from None
    finally:
        for kind in listen:
            s._atspi.Registry.deregisterEventListener(on_event, kind)
    quit_with_ctrl_q(s)


def scenario_qt_options_do_not_reach_the_app(s, fixtures):
    """The program takes no arguments, Qt's own options included: the window
    keeps its title, its place on the X server and its left-to-right rows."""
    s.launch(args=["-qwindowtitle", "X", "-reverse", "-platform", "offscreen", "-style", "windows"])
    window = s.wait_main_window()
    s.wait_for("window on screen", lambda: s.is_showing(window), 10)
    s.window_id()   # a visible X window titled 霁屿
    choose, save = s.button(CHOOSE), s.button(SAVE)
    if choose is None or save is None:
        raise Failure("the window lacks one of its two buttons")
    if s.extents(choose)[0] >= s.extents(save)[0]:
        raise Failure("the buttons are mirrored: 选择已解压的文件夹 is right of 存入照片")
    quit_with_ctrl_q(s)


def scenario_closing_window_mid_verification_ends_at_once(s, fixtures):
    slowdisk = os.environ.get("JIYU_E2E_SLOWDISK", "")
    if not os.path.isfile(slowdisk):
        raise Skipped("JIYU_E2E_SLOWDISK does not name the built slow-disk library (CTest sets it)")
    folder = os.path.realpath(copy_pair(fixtures, os.path.join(s.base, "slow")))
    mark = os.path.join(s.base, "movie-open-held")
    # The movie sits on a disk that takes a minute to open it: verification
    # is then still under way when the window is closed, on any machine.
    s.launch(extra_env={
        "LD_PRELOAD": slowdisk,
        "JIYU_E2E_SLOW_PATH": os.path.join(folder, "test.mov"),
        "JIYU_E2E_SLOW_MARK": mark,
        # A sanitizer runtime insists on coming first among the libraries.
        "ASAN_OPTIONS": ":".join(filter(None, [s.env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
    })
    s.wait_main_window()
    s.choose_folder(folder)
    s.wait_status("verifying", 15, fail_on=("verified", "verifyFailed", "pairNotUnique", "folderUnreadable"))
    s.wait_for("the app to open the movie", lambda: os.path.exists(mark), 15)
    time.sleep(0.3)
    if s.status() != "verifying":
        raise Failure(f"the status left 'verifying' while the movie could not be read: {STATUS[s.status()]}")

    started = time.monotonic()
    s.close_window()
    status = s.wait_exit(2.0)
    elapsed = time.monotonic() - started
    if status is None:
        threads = s.describe_threads()
        late = s.wait_exit(10)
        late_text = "still ran 12 s after it" if late is None else \
            f"exited {time.monotonic() - started:.1f} s after it, status {late}"
        raise Failure(f"closing the window during verification: the app {late_text}; 2 s after the close "
                      "its threads were:\n    " + "\n    ".join(threads))
    if status != 0:
        raise Failure(f"closing the window during verification: exit status {status}, expected 0")
    return f"exited {elapsed:.2f} s after the close"


# Qt's own texts of its folder dialog, as they read untranslated.
SHEET_ENGLISH = ("Find Directory", "Look in:", "Directory:", "Files of type:", "Cancel", "Back", "Forward",
                 "Parent Directory", "Create New Folder", "List View", "Detail View")


def names_within(s, node, depth=10):
    names = []
    for child in s._children(node):
        try:
            names.append(child.name)
        except Exception:
            continue
        if depth > 0:
            names.extend(names_within(s, child, depth - 1))
    return names


def scenario_keyboard_chinese_sheet_quiet_run(s, fixtures):
    folder = copy_pair(fixtures, os.path.join(s.base, "pair"))
    launch_and_check_window(s)
    if s.focused_window_name() != WINDOW_TITLE:
        s.xdotool("windowfocus", "--sync", s.window_id())
    # The choose button has the keyboard at launch; Return presses it.
    choose = s.button(CHOOSE)
    if not choose.getState().contains(s._atspi.STATE_FOCUSED):
        raise Failure("at launch the choose button does not have the keyboard focus")
    s.key("Return")
    sheet = s.wait_for("folder sheet opened by Return", s.dialog, 15)

    # Qt's own texts in the sheet are Chinese like the rest of the window.
    names = [sheet.name] + names_within(s, sheet)
    english = sorted({n for n in names if n in SHEET_ENGLISH})
    if english:
        raise Failure(f"the folder sheet shows Qt's texts in English: {english}")
    if "取消" not in names:
        raise Failure(f"the folder sheet has no 取消 (Cancel) button; it shows {sorted(set(filter(None, names)))}")
    s.key("Escape")
    s.wait_for("folder sheet closed by Escape", lambda: s.dialog() is None, 10)

    # A normal run: choose, verify, the movie plays, press and hold, save, quit.
    # Every status it passes through is announced to assistive technology.
    changes = NameChanges(s)
    try:
        still = verify_pair(s, folder)
        s.hold_until_movie_frame(still, 15)
        s.wait_still_again(20)
        s.click(s.button(SAVE))
        s.wait_status("saved", 60, fail_on=("saveFailed", "accessDenied"))
        announced = changes.wait(4, 2)
    finally:
        changes.close()
    # verifying, verified, requestingAccess, saved: four changes of the label.
    if len(announced) != 4 or announced[-1] != "saved":
        raise Failure(f"the status label sent {len(announced)} name changes ({announced}), expected 4 ending in saved")
    quit_with_ctrl_q(s)

    # Nothing on stderr (nor stdout) all the way.
    log = s.app_log().strip()
    if log:
        raise Failure("the app printed during a normal run:\n    " + "\n    ".join(log.splitlines()[:20]))


def scenario_closing_window_mid_save_keeps_the_asset(s, fixtures):
    folder = make_big_pair(s, fixtures)
    launch_and_check_window(s)
    verify_pair(s, folder)
    staging = start_save_until_staged(s)
    # Closed as soon as the save has started writing.
    started = time.monotonic()
    s.close_window()
    gone = None
    while time.monotonic() - started < 2 and gone is None:
        visible = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(s.pid)], env=s.env,
                                 capture_output=True, text=True, timeout=30).stdout.split()
        if not visible:
            gone = time.monotonic() - started
        time.sleep(0.02)
    status = s.wait_exit(120)
    if status is None:
        raise Failure("closing the window during a save: the app still runs 2 minutes later")
    if status != 0:
        raise Failure(f"closing the window during a save: exit status {status}, expected 0")
    if gone is None:
        raise Failure("closing the window during a save: the window stayed on screen for 2 s")
    check_library_holds_pair(s, folder)
    if os.listdir(staging):
        raise Failure(f"the save left {os.listdir(staging)} in staging/")
    return f"window gone {gone:.2f} s after the close, process ended {time.monotonic() - started:.2f} s after it"


def scenario_ending_signal_without_save_ends_at_once(s, fixtures):
    """SIGTERM, SIGINT and SIGHUP with no save under way: the process ends
    at once, by the signal."""
    notes = []
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        launch_and_check_window(s)
        started = time.monotonic()
        s.app.send_signal(number)
        status = s.wait_exit(2.0)
        name = signal.Signals(number).name
        if status is None:
            raise Failure(f"{name} with no save under way: the app still runs 2 s later")
        if status != -number:
            raise Failure(f"{name} with no save under way: exit status {status}, expected death by {name}")
        notes.append(f"{name} {time.monotonic() - started:.2f} s")
    return "ended after " + ", ".join(notes)


def scenario_sigterm_mid_save_keeps_the_asset(s, fixtures):
    """A logout during a save: SIGTERM, then SIGHUP on top of it, while the
    movie's copy is under way. The save finishes and the process then ends
    by the first signal."""
    folder = make_big_pair(s, fixtures)
    launch_and_check_window(s)
    verify_pair(s, folder)
    staging = start_save_until_staged(s)
    started = time.monotonic()
    s.app.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    if s.app.poll() is None:
        s.app.send_signal(signal.SIGHUP)
    status = s.wait_exit(120)
    if status is None:
        raise Failure("SIGTERM during a save: the app still runs 2 minutes later")
    if status != -signal.SIGTERM:
        raise Failure(f"SIGTERM during a save: exit status {status}, expected death by SIGTERM after the save")
    check_library_holds_pair(s, folder)
    if os.listdir(staging):
        raise Failure(f"the save left {os.listdir(staging)} in staging/")
    return f"process ended {time.monotonic() - started:.2f} s after SIGTERM, the asset whole"


def window_origin(s, window_id):
    geometry = dict(line.split("=", 1) for line in s.xdotool("getwindowgeometry", "--shell", window_id).split())
    return int(geometry["X"]), int(geometry["Y"])


def visible_windows(s):
    """{X window id: title} of the app's visible windows."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(s.pid)], env=s.env,
                           capture_output=True, text=True, timeout=30).stdout.split()
    titles = {}
    for wid in found:
        titles[int(wid)] = subprocess.run(["xdotool", "getwindowname", wid], env=s.env, capture_output=True,
                                          text=True, timeout=30).stdout.strip()
    return titles


def scenario_silent_session_bus_window_appears_and_saves(s, fixtures):
    """A session bus that takes every connection and never answers: the
    window still appears, says on stderr what the run goes without, and a
    save ends with the asset in the library. The app is then out of reach of
    the accessibility bus, so it is driven by keyboard and by the button's
    place, measured first in a normal run."""
    import socket
    import threading

    folder = copy_pair(fixtures, os.path.join(s.base, "pair"))
    # Where the save button sits in the window, from a run on the real bus.
    launch_and_check_window(s)
    origin = window_origin(s, s.window_id())
    save_x, save_y = s.centre(s.button(SAVE))
    offset = (save_x - origin[0], save_y - origin[1])
    quit_with_ctrl_q(s)

    path = os.path.join(s.base, "silent-bus")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    held = []

    def take_and_hold():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:   # closed at the end
                return

    threading.Thread(target=take_and_hold, daemon=True).start()
    try:
        # AT_SPI_BUS_ADDRESS empty: the bridge has no way around the session bus.
        s.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={path}", "AT_SPI_BUS_ADDRESS": ""})
        started = time.monotonic()
        window = s.wait_for("the window on screen",
                            lambda: next((w for w, t in visible_windows(s).items() if t == WINDOW_TITLE), None), 20)
        appeared = time.monotonic() - started
        if not held:
            raise Failure("the app never connected to the silent session bus, so this run shows nothing")

        # The choose button has the keyboard at launch; Return opens the sheet.
        s.xdotool("windowfocus", "--sync", window)
        s.key("Return")
        s.wait_for("the folder sheet", lambda: any(t != WINDOW_TITLE for t in visible_windows(s).values()), 15)
        s.key("ctrl+a")
        s.type_text(folder)
        # A completion list may take the first Return.
        for _ in range(3):
            time.sleep(0.3)
            s.key("Return")
            closes = time.monotonic() + 2
            while time.monotonic() < closes and any(t != WINDOW_TITLE for t in visible_windows(s).values()):
                time.sleep(0.1)
            if not any(t != WINDOW_TITLE for t in visible_windows(s).values()):
                break
        else:
            raise Failure("the folder sheet stayed open after three presses of Return")

        # The save button is disabled until the pair is verified, and again
        # once the save has started: clicks until then do nothing else.
        x, y = window_origin(s, window)
        catalogue_holds_asset = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not catalogue_holds_asset:
            if s.app.poll() is not None:
                raise Failure(f"the app ended with status {s.app.returncode}")
            s.xdotool("mousemove", x + offset[0], y + offset[1], "click", 1)
            time.sleep(0.5)
            found = read_library(s.home)
            catalogue_holds_asset = found is not None and len(found[1]) == 1
        if not catalogue_holds_asset:
            raise Failure("no asset in the library 60 s after the pair was chosen")
        check_library_holds_pair(s, folder)
        quit_with_ctrl_q(s)
    finally:
        listener.close()
        for connection in held:
            connection.close()

    log = s.app_log()
    if "did not answer" not in log:
        raise Failure("the app did not say that it goes without the session bus:\n    " + log)
    return f"window on screen {appeared:.1f} s after launch"


def scenario_plays_422_movie_without_opengl(s, fixtures):
    """A movie in H.264 4:2:2 under an X server without OpenGL: Qt's own
    frame conversion crashes on that format, so the preview must convert it
    and play it."""
    for tool in ("ffmpeg", "exiftool"):
        if shutil.which(tool) is None:
            raise Skipped(f"{tool} is not in PATH; it makes the 4:2:2 pair")
    folder = os.path.join(s.base, "pair422")
    os.makedirs(folder)
    photo = os.path.join(folder, "IMG_0422.JPG")
    shutil.copyfile(os.path.join(fixtures, PAIR[0]), photo)
    os.chmod(photo, 0o644)
    # The real photo's identifier goes into a new movie, so the two pair.
    identifier = subprocess.run(["exiftool", "-s3", "-MediaGroupUUID", photo], capture_output=True, text=True,
                                timeout=60).stdout.strip()
    if not identifier:
        raise Failure("exiftool finds no content identifier in the real photo")
    made = subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30:duration=3",
         "-c:v", "libx264", "-pix_fmt", "yuv422p", "-movflags", "use_metadata_tags",
         "-metadata", f"com.apple.quicktime.content.identifier={identifier}", os.path.join(folder, "IMG_0422.MOV")],
        capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        raise Skipped(f"this ffmpeg cannot write an H.264 4:2:2 movie: {made.stderr.strip()}")

    s.launch(extra_env={"QT_XCB_GL_INTEGRATION": "none"})
    s.wait_main_window()
    s.choose_folder(folder)
    s.wait_status("verified", 30, fail_on=("verifyFailed", "folderUnreadable", "pairNotUnique"))
    # The preview says when it shows the movie.
    try:
        s.wait_preview_shows(True, "the 4:2:2 movie in the preview", 15)
    except Failure:
        raise Failure("the 4:2:2 movie did not play in the preview") from None
    still = s.wait_still_again(20)
    # Held, it plays again: a grab then shows one of its frames.
    if s.hold_until_movie_frame(still, 15) is None:
        raise Failure("the 4:2:2 movie did not play in the preview: no grab showed one of its frames")
    s.wait_still_again(20)
    if s.app.poll() is not None:
        raise Failure(f"the app ended while playing the 4:2:2 movie (status {s.app.returncode})")
    quit_with_ctrl_q(s)


SCENARIOS = [
    ("verify_play_save_quit", scenario_verify_play_save_quit),
    ("empty_folder_asks_for_one_pair", scenario_empty_folder_asks_for_one_pair),
    ("keyboard_focus_returns_after_the_sheet", scenario_keyboard_focus_returns_after_the_sheet),
    ("qt_options_do_not_reach_the_app", scenario_qt_options_do_not_reach_the_app),
    ("closing_window_mid_verification_ends_at_once", scenario_closing_window_mid_verification_ends_at_once),
    ("keyboard_chinese_sheet_quiet_run", scenario_keyboard_chinese_sheet_quiet_run),
    ("closing_window_mid_save_keeps_the_asset", scenario_closing_window_mid_save_keeps_the_asset),
    ("plays_422_movie_without_opengl", scenario_plays_422_movie_without_opengl),
    ("ending_signal_without_save_ends_at_once", scenario_ending_signal_without_save_ends_at_once),
    ("sigterm_mid_save_keeps_the_asset", scenario_sigterm_mid_save_keeps_the_asset),
    ("silent_session_bus_window_appears_and_saves", scenario_silent_session_bus_window_appears_and_saves),
]


def run_tests(jiyu, fixtures, only=None):
    def fresh_home(s, name):
        s.base = s.fresh_home(name)

    return run_scenarios(Session(jiyu), SCENARIOS, fixtures, only, "e2e", before_each=fresh_home)


def run_rss(jiyu, fixtures):
    """Peak RSS with the real pair verified and its movie played once."""
    s = Session(jiyu)
    try:
        s.start()
        s.base = s.fresh_home("rss")
        folder = copy_pair(fixtures, os.path.join(s.base, "pair"))
        launch_and_check_window(s)
        # Fails when the movie does not play: the figure would leave it out.
        verify_pair(s, folder)
        peak_kib = s.peak_rss_kib()
        quit_with_ctrl_q(s)
    except Failure as error:
        print(f"rss-verified: failed: {error}", file=sys.stderr)
        log = s.app_log().strip()
        if log:
            print(log, file=sys.stderr)
        return 1
    finally:
        s.close()
    print(f"rss-verified: {peak_kib / 1024:.1f} MB (target < 125 MB)")
    return 0


def run_rss_session(jiyu, fixtures):
    """Peak RSS over a whole session: start, verify the real pair, hold the
    preview to play it, and save it three times (each save after choosing,
    and so verifying, the folder again)."""
    saves = 3
    s = Session(jiyu)
    try:
        s.start()
        s.base = s.fresh_home("rss-session")
        folder = copy_pair(fixtures, os.path.join(s.base, "pair"))
        launch_and_check_window(s)
        still = verify_pair(s, folder)
        if s.hold_until_movie_frame(still, 15) is None:
            raise Failure("press and hold showed no movie frame, so the figure would leave playback out")
        s.wait_still_again(20)
        for i in range(saves):
            if i > 0:
                s.choose_folder(folder)
                s.wait_status("verified", 30, fail_on=("verifyFailed", "folderUnreadable", "pairNotUnique"))
            s.click(s.button(SAVE))
            s.wait_status("saved", 60, fail_on=("saveFailed", "accessDenied"))
        peak_kib = s.peak_rss_kib()
        quit_with_ctrl_q(s)
    except Failure as error:
        print(f"rss-session: failed: {error}", file=sys.stderr)
        log = s.app_log().strip()
        if log:
            print(log, file=sys.stderr)
        return 1
    finally:
        s.close()
    print(f"rss-session: {peak_kib / 1024:.1f} MB (target < 125 MB)")
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "gnome":
        import jiyu_gnome
        return jiyu_gnome.main(argv[1:])
    if len(argv) < 4 or argv[1] not in ("test", "rss", "rss-session"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, jiyu, fixtures = argv[1], os.path.abspath(argv[2]), os.path.abspath(argv[3])
    if not (os.path.isfile(jiyu) and os.access(jiyu, os.X_OK)):
        print(f"not an executable: {jiyu}", file=sys.stderr)
        return 2
    reason = skip_reason(fixtures)
    if reason:
        print(f"SKIP: {reason}", flush=True)
        return SKIP
    if mode == "rss":
        return run_rss(jiyu, fixtures)
    if mode == "rss-session":
        return run_rss_session(jiyu, fixtures)
    return run_tests(jiyu, fixtures, only=argv[4:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
