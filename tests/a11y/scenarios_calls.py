"""Calls between two program processes, placed and answered through the screens."""

import re

from harness import R, Failure, name_of, wait_for
from scenarios_home import accept_by_action, ask, list_row, open_conversation, open_section, people


def call_screen(p, peer):
    """The call screen, a dialog named after the other person with the hang-up button."""
    return wait_for(f"{p.label}: the call screen with {peer}",
                    lambda: next((f for f in p.frames() if name_of(f) == peer
                                  and p.find_all(R.PUSH_BUTTON, "Desligar", within=f)), None), 20)


def status(p, screen, pattern, timeout=15):
    """The call's status (calling, talk time, why it ended), which the screen gives as its description."""
    rx = re.compile(pattern)
    wait_for(f"{p.label}: the call screen's status like '{pattern}'",
             lambda: rx.search(screen.get_description() or ""), timeout)


def a_voice_call_placed_and_answered(suite):
    (ana, a), (bruno, b) = people(suite, "ana", "bruno")
    ask(ana, b)
    accept_by_action(bruno, a)
    for p in (ana, bruno):
        open_section(p, "Conversas")
    open_conversation(ana, r"^Bruno\b")
    ana.wait_text(r"^Online • @" + b["username"], timeout=20)

    # Ana calls; her screen rings out, Bruno's main screen shows the incoming call.
    ana.press(R.PUSH_BUTTON, "Chamada de voz")
    screen = call_screen(ana, "Bruno")
    status(ana, screen, r"^(Chamando|Tocando)\.\.\.$")
    bruno.find(R.PUSH_BUTTON, "Atender", timeout=20)
    bruno.find(R.ALERT, "Chamada de voz recebida de Ana")   # announced as it shows
    bruno.wait_text(r"^Chamada de voz recebida\.\.\.$")
    bruno.find(R.PUSH_BUTTON, "Recusar")
    bruno.audit("the incoming call")
    ana.audit("a call ringing out")

    # Bruno answers from the keyboard; both screens count the talk time.
    bruno.press(R.PUSH_BUTTON, "Atender")
    other = call_screen(bruno, "Ana")
    for p, s in ((ana, screen), (bruno, other)):
        status(p, s, r"^\d\d:\d\d$", timeout=30)
        if p.find_all(R.PUSH_BUTTON, "Desligar câmera", within=s) or p.find_all(R.PUSH_BUTTON, "Ligar câmera", within=s):
            raise Failure(f"{p.label}: a voice call shows a camera button")
    for p in (ana, bruno):
        p.screenshot("a_voice_call_connected")
        p.audit("a connected call")

    # The microphone button says what it will do.
    mic = ana.press(R.PUSH_BUTTON, "Silenciar microfone", within=screen)
    wait_for("ana: the microphone button to read 'Ativar microfone'", lambda: name_of(mic) == "Ativar microfone", 5)

    # Ana hangs up: Bruno reads why, then both screens close.
    ana.press(R.PUSH_BUTTON, "Desligar", within=screen)
    status(bruno, other, r"^Chamada encerrada$")
    for p, peer in ((ana, "Bruno"), (bruno, "Ana")):
        wait_for(f"{p.label}: the call screen to close",
                 lambda: not any(name_of(f) == peer for f in p.frames()), 15)

    # The calls section lists it on both sides, read as a row.
    for p, peer in ((ana, "Bruno"), (bruno, "Ana")):
        open_section(p, "Chamadas")
        list_row(p, "Chamadas", rf"^{peer}, ", timeout=15)
        p.audit("the calls section after a call")


SCENARIOS = [
    a_voice_call_placed_and_answered,
]
