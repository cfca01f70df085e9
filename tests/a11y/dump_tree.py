#!/usr/bin/python3
"""Prints what a screen reader sees of a freshly started program (a developer's aid).

    eval "$(MW_STACK=me ./dev stack env)"
    tests/a11y/dump_tree.py --program build/bin/murmelwick (MW_DUMP_SIGNUP=1 for the sign-up mode)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import run_suite  # noqa: E402


def dump(suite):
    import harness
    p = suite.program_for("dump").start()
    harness.wait_for("the sign-in page", lambda: p.find_all(name="E-mail"))
    if os.environ.get("MW_DUMP_SIGNUP") == "1":
        p.press(harness.R.RADIO_BUTTON, "Criar conta")

    def show(acc, depth):
        st = acc.get_state_set()
        marks = [n for n, s in (("focusable", harness.S.FOCUSABLE), ("focused", harness.S.FOCUSED),
                                ("checked", harness.S.CHECKED), ("disabled", None)) if
                 (s is not None and st.contains(s)) or (s is None and not st.contains(harness.S.ENABLED))]
        text = harness.text_of(acc) if harness.role_of(acc) in (harness.R.LABEL,) else ""
        print("  " * depth + f"{harness.describe(acc)} {text!r} {' '.join(marks)}")
        for c in harness.children(acc):
            if c.get_state_set().contains(harness.S.SHOWING):
                show(c, depth + 1)

    for f in p.frames():
        show(f, 0)
    p.screenshot("dump")
    p.stop()


if __name__ == "__main__":
    import scenarios_entry
    scenarios_entry.SCENARIOS[:] = [dump]
    sys.argv += ["-k", "dump"]   # only this, of every module's scenarios
    sys.exit(run_suite.main())
