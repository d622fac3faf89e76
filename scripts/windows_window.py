#!/usr/bin/env python3
"""The real window of the Windows build under Wine, driven by real clicks (xdotool) on a virtual
display: its caption and skin, the engine file written hidden next to the program, one conversion
(打开..., 浏览..., jpg, 开始转换) ending in the success box, and a close that exits with 0; then a
second start that finds an engine file present and leaves it alone.

  windows_window.py PROGRAM.exe ENGINE.dll WORK_FOLDER SCREENSHOT.png

Needs DISPLAY (an X server without a window manager, such as Xvfb) and the Wine environment.
Prints one line per check; exits 1 when any fails."""
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

CAPTION = "Zelvo科技图片格式转换器 官网"
failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def xdotool(*args, timeout=30):
    result = subprocess.run(["xdotool", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=timeout)
    return result.stdout.decode("utf-8", "replace").strip()


def windows_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def visible_windows():
    found = xdotool("search", "--onlyvisible", "--name", "")
    return [w for w in found.split() if w]


def wait_for(predicate, seconds=60, step=0.25):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def main_window():
    found = xdotool("search", "--onlyvisible", "--name", "^Zelvo")
    return found.split()[0] if found else None


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values


def click(window, x, y):
    """Clicks at (x, y) of the window's client area."""
    xdotool("mousemove", "--window", window, x, y)
    time.sleep(0.2)
    xdotool("click", "1")
    time.sleep(0.5)


def new_window(before, seconds=30):
    return wait_for(lambda: next((w for w in visible_windows() if w not in before), None), seconds)


def attributes(path: Path):
    out = subprocess.run(["wine", "cmd", "/c", "attrib", windows_path(path)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    line = out.decode("utf-8", "replace").strip().splitlines()
    return line[-1] if line else ""


def screenshot(target: Path, windows):
    """The screen cut to the given windows' bounding box."""
    boxes = [geometry(w) for w in windows]
    left = min(b["X"] for b in boxes)
    top = min(b["Y"] for b in boxes)
    right = max(b["X"] + b["WIDTH"] for b in boxes)
    bottom = max(b["Y"] + b["HEIGHT"] for b in boxes)
    full = target.with_suffix(".full.png")
    subprocess.run(["import", "-window", "root", str(full)], check=True)
    subprocess.run(["convert", str(full), "-crop", f"{right - left}x{bottom - top}+{left}+{top}",
                    "+repage", str(target)], check=True)
    full.unlink()


def close(window, program):
    # No window manager: a click on a plain part of the window gives it the focus, and the keys
    # go to the focused window.
    click(window, 200, 395)
    xdotool("key", "alt+F4")
    try:
        return program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.kill()
        return None


def start(program_exe: Path):
    # Web links would reach the host's browser through Wine's winebrowser; it is switched off.
    env = dict(os.environ, WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";winebrowser.exe=d")
    process = subprocess.Popen(["wine", str(program_exe)], cwd=program_exe.parent, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = wait_for(main_window, 90)
    time.sleep(2)  # the created event's skin and the first paint
    return process, window


def chinese_system_font():
    """Wine's own dialogs and message boxes draw with Tahoma, which has no Chinese; on a Chinese
    Windows the system font has. The Wine prefix is given a Chinese font in its place."""
    for face in ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2"):
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face,
                        "/d", "WenQuanYi Micro Hei", "/f"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def answer_dialog(window, button, what, text, confirm_again=False):
    """Clicks button (x, y in the window), waits for the dialog it opens, types text into it and
    presses Return (twice if confirm_again and it is still there), then waits for it to close."""
    before = visible_windows()
    click(window, *button)
    dialog = new_window(before)
    if not check(dialog is not None, what + ": " + (xdotool("getwindowname", dialog) if dialog else "")):
        return
    time.sleep(1)
    xdotool("type", "--delay", "20", text)
    xdotool("key", "Return")
    if confirm_again:
        time.sleep(1)
        if dialog in visible_windows():
            xdotool("key", "Return")
    wait_for(lambda: dialog not in visible_windows(), 20)


def run(program: Path, engine: Path, work: Path, shot: Path):
    chinese_system_font()
    if work.exists():
        shutil.rmtree(work)
    app = work / "app"
    pictures = work / "pictures"
    output = work / "output"
    for folder in (app, pictures, output):
        folder.mkdir(parents=True)
    shutil.copy(program, app / program.name)
    source = pictures / "banner.jpg"
    shutil.copy(Path(__file__).resolve().parent.parent / "assets" / "banner.jpg", source)

    process, window = start(app / program.name)
    if not check(window is not None, "the window appears"):
        process.kill()
        return
    name = xdotool("getwindowname", window)
    check(name.startswith(CAPTION), f"caption: {name}")
    engine_file = app / "SkinH_EL.dll"
    check(engine_file.exists() and engine_file.read_bytes() == engine.read_bytes(),
          "SkinH_EL.dll written next to the program, byte for byte the engine")
    attrib = attributes(engine_file)
    # Wine shows every file as archived (A); Windows would show H alone.
    check(attrib[:12].replace("A", "").strip() == "H", f"only the hidden attribute: {attrib}")

    # 打开...: the native open dialog; the path is typed into its name field.
    answer_dialog(window, (357, 132), "打开... opens the file dialog", windows_path(source))
    # 浏览...: the native folder browser, which may want a second Return to take the folder.
    answer_dialog(window, (357, 156), "浏览... opens the folder browser", windows_path(output),
                  confirm_again=True)
    click(window, 149, 235)  # jpg
    before = visible_windows()
    click(window, 360, 234)  # 开始转换
    box = new_window(before)
    converted = output / "banner.jpg"
    check(box is not None, "开始转换 shows a message box")
    check(converted.exists() and converted.read_bytes()[:3] == b"\xff\xd8\xff",
          f"{converted.name} written as a JPEG")
    time.sleep(1)
    screenshot(shot, [window] + ([box] if box else []))
    if box:
        # Its one button, OK, sits in the middle of its lowest row.
        g = geometry(box)
        click(box, g["WIDTH"] // 2, g["HEIGHT"] - 17)
        check(wait_for(lambda: box not in visible_windows(), 10) is not None,
              "OK closes the message box")
    code = close(window, process)
    check(code == 0, f"closing the window exits with code {code}")

    # Second start: the file is present (made visible by the user, say) and is left as it is.
    subprocess.run(["wine", "cmd", "/c", "attrib", "-h", windows_path(engine_file)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.utime(engine_file, (1000000000, 1000000000))
    digest = hashlib.sha256(engine_file.read_bytes()).hexdigest()
    process, window = start(app / program.name)
    check(window is not None, "second start: the window appears")
    check(hashlib.sha256(engine_file.read_bytes()).hexdigest() == digest
          and engine_file.stat().st_mtime == 1000000000, "second start: the engine file is left unchanged")
    attrib = attributes(engine_file)
    check("H" not in attrib[:12], f"second start: not hidden again: {attrib}")
    if window:
        code = close(window, process)
        check(code == 0, f"second start: closing exits with code {code}")


def main():
    program, engine, work, shot = map(Path, sys.argv[1:5])
    run(program, engine, work, shot)
    print(f"{len(failures)} failed" if failures else "all window checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
