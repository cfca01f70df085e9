"""Scenarios of the main screen, with two or three people at once."""

import re

from harness import (R, S, Failure, action_names, chord, do_action, has, heard_focus, key, name_of, role_of,
                     type_text, wait_for)
from scenarios_entry import sign_up


def people(suite, *tags):
    """Each tag a signed-up person in a program of their own."""
    out = []
    for tag in tags:
        person = suite.person(tag)
        prog = suite.program_for(tag).start()
        sign_up(prog, person)
        out.append((prog, person))
    return out


def row(p, pattern, timeout=15):
    """A row of the conversation list whose spoken text matches pattern."""
    rx = re.compile(pattern)
    return wait_for(f"{p.label}: a conversation row like '{pattern}'",
                    lambda: next((r for r in p.find_all(R.LIST_ITEM) if rx.search(name_of(r))
                                  and r.get_parent() is not None
                                  and name_of(r.get_parent()) == "Conversas"), None), timeout)


def open_conversation(p, pattern):
    """Reaches the conversation list by the keyboard, walks to the row and opens it with Enter."""
    rx = re.compile(pattern)
    row(p, pattern)
    # Ctrl+F to the search box, then Tab down the sidebar into the list.
    p.focus(p.find(R.TEXT, "Pesquisar no Murmelwick"))

    def in_list():
        f = p.focused()
        return f is not None and name_of(f.get_parent()) == "Conversas"
    for _ in range(12):
        if in_list():
            break
        before = p.focused()
        key("Tab")
        wait_for(f"{p.label}: the focus to move on Tab", lambda: p.focused() not in (None, before), 5)
    else:
        raise Failure(f"{p.label}: Tab never reached the conversation list")
    key("Home")
    for _ in range(20):
        current = wait_for(f"{p.label}: a current row in the conversation list",
                           lambda: next((r for r in p.find_all(R.LIST_ITEM)
                                         if has(r, S.FOCUSED) and name_of(r.get_parent()) == "Conversas"), None), 5)
        if rx.search(name_of(current)):
            break
        key("Down")
    else:
        raise Failure(f"{p.label}: the arrows never reached a row like '{pattern}'")
    key("Return")
    wait_for(f"{p.label}: the composer of '{pattern}'", lambda: p.find_all(R.TEXT, "Mensagem"), 10)


def message(p, pattern, timeout=15):
    """A row of the open timeline whose spoken text matches pattern."""
    rx = re.compile(pattern)
    return wait_for(f"{p.label}: a message like '{pattern}' in the timeline",
                    lambda: next((r for r in p.find_all(R.LIST_ITEM) if rx.search(name_of(r))
                                  and name_of(r.get_parent()) == "Mensagens"), None), timeout)


def send(p, text):
    composer = p.find(R.TEXT, "Mensagem")
    p.focus(composer)
    type_text(text)
    key("Return")
    wait_for(f"{p.label}: the composer emptied after Enter", lambda: not composer.get_text_iface()
             .get_text(0, -1), 10)


def add_contact(p, username, action):
    """The add-contact dialog: find the person by user name, press the card's action."""
    p.press(R.PUSH_BUTTON, "Adicionar contato")
    dialog(p, "Adicionar contato")
    p.fill(R.TEXT, "Nome de usuário", username)
    key("Return")
    button = p.find(R.PUSH_BUTTON, action, timeout=15)
    wait_for(f"{p.label}: '{action}' enabled", lambda: has(button, S.ENABLED), 10)
    p.audit("the add-contact dialog")
    p.press(R.PUSH_BUTTON, action)


PEOPLE = "Contatos e solicitações"   # the contacts page's list


def list_row(p, list_name, pattern, timeout=15, within=None):
    """A row of the list named list_name whose spoken text matches pattern."""
    rx = re.compile(pattern)
    return wait_for(f"{p.label}: a row like '{pattern}' in '{list_name}'",
                    lambda: next((r for r in p.find_all(R.LIST_ITEM, within=within) if rx.search(name_of(r))
                                  and r.get_parent() is not None and name_of(r.get_parent()) == list_name),
                                 None), timeout)


def open_section(p, name):
    p.select_tab(name)


def ask(p, other):
    """p sends other a contact request from the add-contact dialog, which Escape then closes."""
    add_contact(p, other["username"], "Enviar solicitação")
    p.find(R.PUSH_BUTTON, "Solicitação enviada", timeout=15)
    key("Escape")
    wait_for(f"{p.label}: Escape to close 'Adicionar contato'",
             lambda: all(name_of(f) != "Adicionar contato" for f in p.frames()), 5)


def request_row(p, asker):
    open_section(p, "Contatos")
    return list_row(p, PEOPLE, rf"^{asker['name']}, @{asker['username']}$", timeout=20)


def accepted(p, asker):
    """The request is gone and the asker is a contact (the row now opens the conversation)."""
    rx = re.compile(rf"^{asker['name']}, @{asker['username']}$")
    wait_for(f"{p.label}: {asker['name']} among the contacts",
             lambda: any(rx.search(name_of(r)) and "Abrir conversa" in action_names(r)
                         for r in p.find_all(R.LIST_ITEM)), 20)


def accept_by_action(p, asker):
    """The request row's own accessible action, as a screen reader's command runs it."""
    r = request_row(p, asker)
    p.audit("the contacts page with a request")
    p.screenshot("a_contact_request")
    offered = action_names(r)
    if offered != ["Aceitar", "Recusar"]:
        raise Failure(f"{p.label}: the request row offers {offered}, not ['Aceitar', 'Recusar']")
    do_action(r, "Aceitar")
    accepted(p, asker)


def accept_by_keyboard(p, asker):
    """Tab into the contacts page's list, the arrows to the request, Enter for its menu, 'Aceitar'."""
    rx = re.compile(rf"^{asker['name']}, @{asker['username']}$")
    request_row(p, asker)
    tab_into(p, PEOPLE, p.find(R.PUSH_BUTTON, "Atualizar"))
    key("Home")
    for _ in range(10):
        current = wait_for(f"{p.label}: a current row in '{PEOPLE}'", p.focused, 5)
        if rx.search(name_of(current)):
            break
        key("Down")
    else:
        raise Failure(f"{p.label}: the arrows never reached {asker['name']}'s request")
    key("Return")
    choose_in_menu(p, "Aceitar", "the request's menu")
    accepted(p, asker)


def find_ask_and_accept(suite):
    (ana, a), (bruno, b) = people(suite, "ana", "bruno")
    ask(ana, b)
    # Bruno finds Ana and accepts; each then has the other in the conversation list.
    add_contact(bruno, a["username"], "Aceitar solicitação")
    bruno.find(R.PUSH_BUTTON, "Já é seu contato", timeout=15)
    key("Escape")
    for p, other in ((ana, "Bruno"), (bruno, "Ana")):
        p.select_tab("Conversas")
        row(p, "^" + other + r"\b", timeout=20)


def two_people_talk(suite):
    (ana, a), (bruno, b) = people(suite, "ana", "bruno")
    ask(ana, b)
    accept_by_keyboard(bruno, a)
    for p in (ana, bruno):
        open_section(p, "Conversas")

    # Ana opens Bruno from the conversation list and writes; Enter sends.
    open_conversation(ana, r"^Bruno\b")
    send(ana, "Olá, Bruno!")
    message(ana, "Olá, Bruno!")

    # Bruno's list reads who wrote what; the timeline shows it.
    row(bruno, r"^Ana, .*Olá, Bruno!")
    open_conversation(bruno, r"^Ana\b")
    message(bruno, "Olá, Bruno!")

    # Each sees the other online, and Bruno's typing shows on Ana's side.
    bruno.wait_text(r"^Online • @" + a["username"])
    ana.wait_text(r"^Online • @" + b["username"])
    composer = bruno.find(R.TEXT, "Mensagem")
    bruno.focus(composer)
    type_text("Oi, Ana")
    ana.wait_text(r"^digitando\.\.\.$")
    key("Return")
    message(ana, "Oi, Ana")
    ana.audit("a conversation with messages")
    bruno.audit("a conversation with messages")


def tab_into(p, list_name, start, backwards=False):
    """From the control `start`, Tab (or Shift+Tab) on until the focus is in the list named list_name.

    A list without a current row reports no focused child; End then picks its last row.
    """
    p.focus(start)

    def inside():
        f = p.focused()
        return f is not None and (name_of(f) == list_name or name_of(f.get_parent()) == list_name)
    for _ in range(25):
        if inside():
            return
        before = p.focused()
        if backwards:
            chord("Shift_L", "Tab")
        else:
            key("Tab")
        try:
            wait_for(f"{p.label}: the focus to move on Tab", lambda: p.focused() not in (None, before), 1)
        except Failure:
            key("End")
            wait_for(f"{p.label}: the focus in the list '{list_name}' after End", inside, 3)
            return
    raise Failure(f"{p.label}: Tab never reached the list '{list_name}'")


def message_menu(p, pattern, entry):
    """Walks the timeline to the message, opens its menu with the menu key and picks entry."""
    rx = re.compile(pattern)
    message(p, pattern)
    # The timeline sits just above the composer.
    tab_into(p, "Mensagens", p.find(R.TEXT, "Mensagem"), backwards=True)
    key("End")
    for _ in range(30):
        f = wait_for(f"{p.label}: a current row in the timeline", p.focused, 5)
        if rx.search(name_of(f)) and name_of(f.get_parent()) == "Mensagens":
            break
        key("Up")
    else:
        raise Failure(f"{p.label}: the arrows never reached a message like '{pattern}'")
    key("Menu")
    choose_in_menu(p, entry, "the message menu")


def choose_in_menu(p, entry, what):
    """In a menu just opened without a current entry, Down walks to entry (the focus events
    say where) and Enter picks it."""
    for _ in range(8):
        before = heard_focus()
        key("Down")
        now = wait_for(f"{p.label}: the focus to move in {what}",
                       lambda: heard_focus() is not before and heard_focus(), 5)
        if role_of(now) == R.MENU_ITEM and name_of(now) == entry:
            break
    else:
        raise Failure(f"{p.label}: the arrows never reached '{entry}' in {what}")
    key("Return")


def dialog(p, title, timeout=10):
    return wait_for(f"{p.label}: the dialog '{title}'",
                    lambda: next((f for f in p.frames() if name_of(f) == title), None), timeout)


def edit_and_delete_for_all(suite):
    (ana, a), (bruno, b) = people(suite, "ana", "bruno")
    ask(bruno, a)
    accept_by_action(ana, b)
    for p in (ana, bruno):
        open_section(p, "Conversas")
    open_conversation(ana, r"^Bruno\b")
    send(ana, "Primeira versão")
    open_conversation(bruno, r"^Ana\b")
    message(bruno, "Primeira versão")

    # Ana edits her message from its menu; Bruno sees the new text marked as edited.
    message_menu(ana, "Primeira versão", "Editar")
    composer = ana.find(R.TEXT, "Mensagem")
    wait_for("ana: the composer to hold the message to edit",
             lambda: composer.get_text_iface().get_text(0, -1) == "Primeira versão", 5)
    chord("Control_L", "a")
    type_text("Segunda versão")
    key("Return")
    message(bruno, "Segunda versão.*editada")

    # Escape closes the delete dialog and nothing changes; then Ana deletes it for both.
    message_menu(ana, "Segunda versão", "Apagar")
    dialog(ana, "Apagar mensagem?")
    ana.audit("the delete dialog")
    key("Escape")
    wait_for("ana: Escape to close 'Apagar mensagem?'",
             lambda: all(name_of(f) != "Apagar mensagem?" for f in ana.frames()), 5)
    message(ana, "Segunda versão")
    message_menu(ana, "Segunda versão", "Apagar")
    box = dialog(ana, "Apagar mensagem?")
    ana.press(R.PUSH_BUTTON, "Apagar para todos")
    del box
    message(bruno, "Mensagem apagada")
    message(ana, "Mensagem apagada")


def create_group(p, name, members):
    """The create-group dialog: the name, a tick for each member (Space on the row), 'Criar grupo'."""
    open_section(p, "Grupos")
    p.press(R.PUSH_BUTTON, "Criar grupo")
    box = dialog(p, "Novo grupo")
    p.audit("the create-group dialog")
    field = p.fill(R.TEXT, "Nome do grupo", name, within=box)
    tab_into(p, "Contatos", field)
    key("Home")
    wanted = {m["name"] for m in members}
    seen = set()
    for _ in range(10):
        current = wait_for(f"{p.label}: a current row in the people to add", p.focused, 5)
        n = name_of(current)
        if n in wanted and not has(current, S.CHECKED):
            key("space")
            wait_for(f"{p.label}: '{n}' ticked", lambda: has(current, S.CHECKED), 5)
        seen.add(n)
        if wanted <= seen:
            break
        key("Down")
    else:
        raise Failure(f"{p.label}: the arrows never reached all of {sorted(wanted)}")
    p.wait_text(rf"^Adicionar contatos \({len(members)} de 49\)$")
    p.press(R.PUSH_BUTTON, "Criar grupo", within=box)
    wait_for(f"{p.label}: 'Novo grupo' to close", lambda: all(name_of(f) != "Novo grupo" for f in p.frames()), 15)
    wait_for(f"{p.label}: the new group open", lambda: p.find_all(R.TEXT, "Mensagem"), 15)


def a_group_of_three(suite):
    (ana, a), (bruno, b), (carla, c) = people(suite, "ana", "bruno", "carla")
    ask(bruno, a)
    ask(carla, a)
    accept_by_action(ana, b)
    accept_by_action(ana, c)
    # Ana makes the group and writes first; the message brings the group into every member's list.
    create_group(ana, "Trio", [b, c])
    send(ana, "Oi, pessoal")

    for p in (bruno, carla):
        open_section(p, "Grupos")
        open_conversation(p, r"^Trio\b")
    # Each reads who wrote it.
    message(bruno, "^Ana.*Oi, pessoal")
    message(carla, "^Ana.*Oi, pessoal")
    send(carla, "Oi, Ana e Bruno")
    # Carla is Ana's contact, not Bruno's: Bruno's side does not know her name yet.
    message(bruno, "Oi, Ana e Bruno")
    message(ana, "^Carla.*Oi, Ana e Bruno")
    row(bruno, r"^Trio, .*Oi, Ana e Bruno")

    # The group's information: the members read with their roles; a member's options are the
    # row's own actions; Escape closes it.
    ana.press(R.PUSH_BUTTON, "Detalhes")
    menu = dialog(ana, "Trio")
    ana.press(R.PUSH_BUTTON, "Informações do grupo", within=menu)
    info = wait_for("ana: the group's information dialog",
                    lambda: next((f for f in ana.frames() if ana.find_all(R.LIST, "Membros", within=f)), None), 15)
    ana.wait_text(r"^3 membros$")
    mine = list_row(ana, "Membros", rf"^Ana \(você\), @{a['username']}, Criador\(a\)$", within=info)
    if action_names(mine):
        raise Failure(f"ana: her own member row offers {action_names(mine)}")
    bruno_row = list_row(ana, "Membros", rf"^Bruno, @{b['username']}$", within=info)
    want = ["Tornar administrador(a)", "Remover do grupo", "Bloquear"]
    if action_names(bruno_row) != want:
        raise Failure(f"ana: Bruno's member row offers {action_names(bruno_row)}, not {want}")
    ana.audit("the group's information dialog")
    do_action(bruno_row, "Tornar administrador(a)")
    list_row(ana, "Membros", rf"^Bruno, @{b['username']}, Admin$", within=info)
    ana.activate(info)
    key("Escape")
    wait_for("ana: Escape to close the group's information",
             lambda: not any(ana.find_all(R.LIST, "Membros", within=f) for f in ana.frames()), 5)

    # A group call: Ana starts it from the group's header, Bruno joins from the banner; both
    # screens count the people; each leaves with the keyboard.
    ana.press(R.PUSH_BUTTON, "Chamada de voz")
    screens = {}
    for p in (ana, bruno):
        if p is bruno:
            bruno.press(R.PUSH_BUTTON, "Entrar")
        screens[p] = wait_for(f"{p.label}: the group call screen",
                              lambda: next((f for f in p.frames() if name_of(f) == "Chamada em grupo: Trio"), None), 20)
    for p, s in screens.items():
        p.wait_text(r"^2 pessoas na chamada", timeout=30, within=s)
        p.audit("a group call")
        p.screenshot("a_group_call")
    for p, s in screens.items():
        p.press(R.PUSH_BUTTON, "Sair da chamada", within=s)
        wait_for(f"{p.label}: the group call screen to close",
                 lambda: not any(name_of(f) == "Chamada em grupo: Trio" for f in p.frames()), 15)


def ctrl_f_searches_and_every_section_reads(suite):
    (carla, _), = people(suite, "carla")
    carla.activate()
    chord("Control_L", "f")
    box = carla.find(R.TEXT, "Pesquisar no Murmelwick")
    wait_for("carla: Ctrl+F to put the focus in the search box", lambda: has(box, S.FOCUSED), 5)
    # Every section of the sidebar reads well.
    for section in ("Contatos", "Grupos", "Chamadas", "Configurações", "Conversas"):
        carla.select_tab(section)
        carla.audit(f"the section '{section}'")


def settings_and_profile_by_keyboard(suite):
    """The settings page read and used from the keyboard: a switch says its state and
    flips with Space, the profile editor reads its fields and its four status choices and
    saves, the terms open over the main screen and Escape takes them away."""
    (eva, _), = people(suite, "eva")
    open_section(eva, "Configurações")
    sound = eva.find(R.CHECK_BOX, "Som de mensagens")
    if not has(sound, S.CHECKED):
        raise Failure("eva: 'Som de mensagens' does not read as on")
    eva.press(R.CHECK_BOX, "Som de mensagens")
    wait_for("eva: Space to switch the message sound off", lambda: not has(sound, S.CHECKED), 5)
    eva.audit("the settings page")

    eva.press(R.PUSH_BUTTON, "Editar perfil")
    editor = dialog(eva, "Meu perfil")
    eva.audit("the profile editor")
    eva.focus(eva.find(R.TEXT, "Nome de exibição", within=editor))
    chord("Control_L", "a")
    type_text("Eva Nova")
    away = eva.press(R.RADIO_BUTTON, "Ausente")
    wait_for("eva: 'Ausente' chosen", lambda: has(away, S.CHECKED), 5)
    eva.press(R.PUSH_BUTTON, "Salvar")
    eva.wait_text(r"^Perfil atualizado\.$", 15)
    wait_for("eva: the sidebar to read the new name", lambda: eva.find_all(name="Eva Nova"), 10)

    eva.press(R.PUSH_BUTTON, "Termos de Uso")
    eva.find(R.PUSH_BUTTON, re.compile("Voltar"))
    eva.audit("the terms over the main screen")
    key("Escape")
    eva.gone(R.PUSH_BUTTON, re.compile("Voltar"))


SCENARIOS = [
    find_ask_and_accept,
    two_people_talk,
    edit_and_delete_for_all,
    a_group_of_three,
    ctrl_f_searches_and_every_section_reads,
    settings_and_profile_by_keyboard,
]

__all__ = ["SCENARIOS", "Failure"]
