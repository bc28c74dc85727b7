"""A window for the end-to-end test: it fills the X screen it is started on
and records, one JSON line per event, in the file given as its argument:
{"event":"ready"} once it is shown, {"event":"click","x":…,"y":…} for every
button-1 press (screen coordinates) and {"event":"text","text":…} with the
text field's content after every key.

    DISPLAY=:N XAUTHORITY=… python3 test_window.py EVENTS_FILE
"""

import json
import sys
import tkinter as tk

events = open(sys.argv[1], "a", encoding="utf-8")


def record(**event):
    events.write(json.dumps(event, ensure_ascii=False) + "\n")
    events.flush()


root = tk.Tk()
root.title("ostrel e2e")
width, height = root.winfo_screenwidth(), root.winfo_screenheight()
root.geometry("%dx%d+0+0" % (width, height))
root.configure(background="#1d4ed8")
# Large and high-contrast, so that the capture shows it at a glance.
tk.Label(root, text="OSTREL E2E TEST WINDOW", font=("DejaVu Sans", 36, "bold"),
         background="#1d4ed8", foreground="white").pack(pady=(height // 5, 20))
field = tk.Entry(root, font=("DejaVu Sans", 24), width=30)
field.pack()
field.focus_set()



def take_focus():
    # Without a window manager nothing hands out the keyboard focus: take it,
    # once the window is mapped (asking earlier fails quietly on a slow
    # machine, and the keys then go nowhere).
    root.focus_force()
    field.focus_force()


def clicked(e):
    record(event="click", x=e.x_root, y=e.y_root)
    take_focus()


def ready():
    if not root.winfo_viewable():
        root.after(50, ready)
        return
    take_focus()
    record(event="ready")


root.bind_all("<ButtonPress-1>", clicked)
root.bind_all("<KeyRelease>", lambda e: record(event="text", text=field.get()))
root.after(200, ready)
root.mainloop()
