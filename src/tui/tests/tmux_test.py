#!/usr/bin/python3
"""The interface under tmux as a user sees it: the Help and Files screens, colours, the too-small
message, NO_COLOR, the quit keys, the terminal left sane, and console logs held until quit.

Usage: tmux_test.py <velmora-profiler> <make-sample> <sample-table tool>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXE, MAKE_SAMPLE, TABLE_TOOL = (os.path.abspath(a) for a in sys.argv[1:4])
SOCKET = ""
starts = 0
failures = []


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-L", SOCKET, *args], check=check, capture_output=True, text=True).stdout


def stop_server():
    """Ends the current server and removes its socket file."""
    if not SOCKET:
        return
    tmux("kill-server", check=False)
    path = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}", SOCKET)
    if os.path.exists(path):
        os.unlink(path)


def start(folder, env="", width=100, height=30):
    """A fresh tmux server per start, so that a server still shutting down is never reused."""
    global SOCKET, starts
    stop_server()
    starts += 1
    SOCKET = f"tui-test-{os.getpid()}-{starts}"
    conf = os.path.join(folder, "..", "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g default-terminal tmux-256color\nset -g escape-time 10\n")
    cmd = f"{env} {EXE}; echo EXIT=$?; stty -a | tr '\\n' ' ' | sed 's/^/STTY: /'; echo; sleep 60"
    tmux("-f", conf, "new-session", "-d", "-s", "v", "-x", str(width), "-y", str(height), "-c", folder, cmd)


def screen(escapes=False):
    return tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "v")


def wait_for(text, escapes=False, timeout=10.0):
    """The pane once it shows `text` (or what it shows at the time-out)."""
    end = time.monotonic() + timeout
    while True:
        s = screen(escapes)
        if text in s or time.monotonic() > end:
            return s
        time.sleep(0.05)


def wait_until(predicate, timeout=10.0):
    """The pane once `predicate` holds for it (or what it shows at the time-out)."""
    end = time.monotonic() + timeout
    while True:
        s = screen()
        if predicate(s) or time.monotonic() > end:
            return s
        time.sleep(0.05)


def keys(*k):
    tmux("send-keys", "-t", "v", *k)


def check(cond, what, shown=""):
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}\n{shown}", file=sys.stderr)


def byte_size(n):
    if n < 1024:
        return f"{n} B"
    if n < 1048576:
        return f"{round(n / 1024)} KB"
    if n < 1073741824:
        return f"{n / 1048576:.1f} MB"
    return f"{n / 1073741824:.1f} GB"


def make_folder(root):
    folder = os.path.join(root, "sample")
    subprocess.run(["/usr/bin/python3", MAKE_SAMPLE, "--output", folder, "--seed", "3", "--table-tool", TABLE_TOOL],
                   check=True, capture_output=True)
    os.mkdir(os.path.join(folder, "sub"))
    os.symlink(os.path.join(folder, "sub"), os.path.join(folder, "link"))
    for name in ("B.ONNX", ".h.tflite", "new\nline"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("x")
    return folder


def help_and_files(folder):
    start(folder)
    s = wait_for("Version 1.12.0")
    check(" Help " in s and "Version 1.12.0" in s, "Help page shown", s)
    bar = screen(True).splitlines()[-1]
    check(re.search(r"\x1b\[1m(\x1b\[[0-9;]*m)*\x1b\[38;5;178m F1 Help |\x1b\[38;5;178m\x1b\[1m F1 Help |"
                    r"\x1b\[1;38;5;178m F1 Help ", bar) is not None, "bold 178 on the active tab", repr(bar))
    check(re.search(r"\x1b\[38;5;245m F2 Studio ", bar) is not None, "245 on the other tabs", repr(bar))
    for _ in range(70):
        keys("j")
    empty = lambda s: all(r.strip("│ ") == "" for r in s.splitlines()[1:28])
    s = wait_until(empty)
    check(empty(s), "70 j's empty the page", s)
    keys("F3")
    s = wait_for("▴ ..")
    size = byte_size(os.stat(os.path.join(folder, "model.onnx")).st_size)
    for want in ("▴ ..", "▸ images", "▸ link", "▸ sub", f"◆ model.onnx  {size}", "  B.ONNX  1 B", "new\ufffdline"):
        check(want in s, f"Files shows {want!r}", s)
    check("◆ B.ONNX" not in s and ".h.tflite" not in s, "B.ONNX plain, no dotfile", s)
    names = [r for r in s.splitlines() if "line" in r]
    check(len(names) == 1, "the newline name takes one row", s)
    # .., images, link, sub, B.ONNX, ground_truth.parquet, model.onnx
    for _ in range(6):
        keys("Down")
    keys("Enter")
    s = wait_for("▸ model.onnx")
    check("▸ model.onnx" in s.splitlines()[-1] and " Profiler " in s, "Enter opens the model in F4", s)


def too_small(folder):
    start(folder)
    wait_for("Version 1.12.0")
    for w, h in ((79, 30), (120, 23)):
        tmux("resize-window", "-t", "v", "-x", str(w), "-y", str(h))
        want = f"Terminal too small ({w}×{h}, need 80×24)"
        s = wait_for(want)
        lines = [r for r in s.splitlines() if r.strip()]
        check(lines == [want] or (len(lines) == 1 and lines[0].strip() == want), f"only {want}", s)
    tmux("resize-window", "-t", "v", "-x", "80", "-y", "24")
    s = wait_for("Version 1.12.0")
    check("Version 1.12.0" in s and "too small" not in s, "80x24 restores the frame", s)


def no_colour(folder):
    start(folder, env="NO_COLOR=1")
    wait_for("Version 1.12.0")
    keys("F3")
    s = wait_for("▴ ..", escapes=True)
    check(not any(code in s for code in ("38;5", "48;5", "91m")), "NO_COLOR sends no colour", repr(s[-400:]))
    check("\x1b[7m" in s or re.search(r"\x1b\[[0-9;]*7[;m]", s) is not None, "the selection is reverse video",
          repr(s[:400]))


def quitting(folder):
    start(folder)
    wait_for("Version 1.12.0")
    keys("q")
    s = wait_for("Are you sure you want to quit?")
    check("Are you sure you want to quit?" in s, "q asks", s)
    keys("n")
    s = wait_until(lambda s: "Are you sure" not in s)
    check("Are you sure" not in s, "n cancels", s)
    keys("q", "y")
    s = wait_for("EXIT=")
    check("EXIT=0" in s, "q y exits with 0", s)
    # The stty line ends with its last flag; wait for it whole.
    end = time.monotonic() + 10
    joined = ""
    while "extproc" not in joined and time.monotonic() < end:
        joined = tmux("capture-pane", "-p", "-J", "-t", "v")
        time.sleep(0.05)
    stty = next((r for r in joined.splitlines() if r.startswith("STTY:")), "")
    check(all(re.search(rf"(^|\s){flag}(\s|$)", stty) for flag in ("icanon", "echo", "icrnl", "opost", "isig")),
          "stty is sane afterwards", stty)
    start(folder)
    wait_for("Version 1.12.0")
    keys("C-c")
    s = wait_for("EXIT=")
    check("EXIT=0" in s, "Ctrl-C quits", s)


def held_logs(folder):
    start(folder, env="VELMORA_LOG=trace")
    s = wait_for("Version 1.12.0")
    time.sleep(0.3)
    s = screen()
    check("Terminal interface started" not in s, "no log text on the screen", s)
    keys("q", "y")
    s = wait_for("EXIT=")
    check("Terminal interface started" in s, "the held log is printed after quit", s)


def no_terminal():
    r = subprocess.run([EXE], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    check(r.returncode == 1, "status 1 without a terminal", str(r.returncode))
    check("failed to initialize terminal" in r.stderr and "standard input is not a terminal" in r.stderr,
          "the error names its cause", r.stderr)


def main():
    root = tempfile.mkdtemp(prefix="tui-tmux-")
    try:
        folder = make_folder(root)
        no_terminal()
        help_and_files(folder)
        too_small(folder)
        no_colour(folder)
        quitting(folder)
        held_logs(folder)
    finally:
        stop_server()
        shutil.rmtree(root, ignore_errors=True)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
