"""A file sent from one program and opened in the other."""

import os
import re
import urllib.parse

from harness import R, Failure, action_names, key, name_of, type_text, wait_for
from scenarios_home import (accept_by_action, ask, choose_in_menu, dialog, message, open_conversation, open_section,
                            people, tab_into)


def a_file_sent_and_opened(suite):
    (ana, a), (bruno, b) = people(suite, "ana", "bruno")
    ask(ana, b)
    accept_by_action(bruno, a)
    for p in (ana, bruno):
        open_section(p, "Conversas")
    open_conversation(ana, r"^Bruno\b")
    body = "Relatório do mês: tudo em ordem.\n"
    path = os.path.join(suite.work, "relatorio-mensal.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(body)

    # Ana attaches it from the keyboard: the attach menu, the file chooser, the preview.
    ana.press(R.PUSH_BUTTON, "Anexar")
    choose_in_menu(ana, "Documento", "the attach menu")
    dialog(ana, "Anexar")
    type_text(path)
    key("Return")
    preview = dialog(ana, "Enviar para Bruno", timeout=15)
    ana.wait_text(r"relatorio-mensal\.txt", within=preview)
    ana.audit("the attachment preview")
    ana.press(R.PUSH_BUTTON, "Enviar", within=preview)
    message(ana, r"\[relatorio-mensal\.txt\].*\(enviada\)$", timeout=20)

    # Bruno sees the chip in his timeline; Enter on the message asks first, then downloads and opens it.
    open_conversation(bruno, r"^Ana\b")
    row = message(bruno, r"^\[relatorio-mensal\.txt\]")
    if action_names(row)[:1] != ["Abrir anexo"]:
        raise Failure(f"bruno: the file's message offers {action_names(row)}")
    rx = re.compile(r"^\[relatorio-mensal\.txt\]")
    tab_into(bruno, "Mensagens", bruno.find(R.TEXT, "Mensagem"), backwards=True)
    key("End")
    for _ in range(10):
        f = wait_for("bruno: a current row in the timeline", bruno.focused, 5)
        if rx.search(name_of(f)):
            break
        key("Up")
    else:
        raise Failure("bruno: the arrows never reached the file's message")
    key("Return")
    ask_box = dialog(bruno, "Baixar este arquivo?")
    bruno.audit("the download question")
    bruno.press(R.PUSH_BUTTON, "Baixar", within=ask_box)
    opened = wait_for("bruno: the desktop asked to open the downloaded file", bruno.opened, 20)
    local = urllib.parse.unquote(urllib.parse.urlparse(opened[-1]).path)
    if not local.startswith(os.path.join(bruno.home, "Downloads", "Murmelwick") + os.sep):
        raise Failure(f"bruno: the file was opened from {local}, not from the downloads folder")
    with open(local, encoding="utf-8") as f:
        if f.read() != body:
            raise Failure("bruno: the downloaded file differs from the one Ana sent")


SCENARIOS = [
    a_file_sent_and_opened,
]
