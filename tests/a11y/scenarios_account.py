"""The account's own pages and dialogs: password, two-step sign-in and its page, devices, suspension."""

import base64
import hashlib
import hmac
import os
import re
import struct
import subprocess
import time

from harness import R, S, Failure, chord, has, key, name_of, type_text, wait_for
from scenarios_entry import sign_in, sign_out, signed_in
from scenarios_home import dialog, open_section, people

# A settings row is one control: a button, or a check box for a switch.
ROW = (R.PUSH_BUTTON, R.TOGGLE_BUTTON, R.CHECK_BOX)


def totp(secret, at=None):
    """The six digits an authenticator app shows for secret (30-second steps, SHA-1)."""
    raw = base64.b32decode(secret.replace(" ", "").upper() + "=" * (-len(secret.replace(" ", "")) % 8))
    step = int((time.time() if at is None else at) // 30)
    digest = hmac.new(raw, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


def closes_on_escape(p, title):
    p.activate(dialog(p, title))
    key("Escape")
    wait_for(f"{p.label}: Escape to close '{title}'", lambda: all(name_of(f) != title for f in p.frames()), 5)


def code_until_accepted(p, secret, page_texts, within=None):
    """Types the current code; a code the service already took in this step gets the next one."""
    for shift in (0, 30, 60):
        field = wait_for(f"{p.label}: the focused code field",
                         lambda: next((f for f in p.find_all(R.TEXT, within=within) if has(f, S.FOCUSED)), None), 10)
        p.focus(field)
        chord("Control_L", "a")
        key("BackSpace")
        type_text(totp(secret, time.time() + shift))
        key("Return")
        try:
            wait_for(f"{p.label}: the code taken", page_texts, 10)
            return
        except Failure:
            continue
    raise Failure(f"{p.label}: no code of the authenticator was taken")


def password_two_step_and_devices(suite):
    (p, eva), = people(suite, "eva")
    open_section(p, "Configurações")

    # The password dialog: Escape closes it; a repetition that differs is told in it; then the change.
    p.press(ROW, "Alterar senha")
    box = dialog(p, "Alterar senha")
    current = p.find(R.PASSWORD_TEXT, "Senha atual", within=box)
    wait_for("eva: focus on 'Senha atual'", lambda: has(current, S.FOCUSED), 5)
    p.audit("the password dialog")
    closes_on_escape(p, "Alterar senha")
    p.press(ROW, "Alterar senha")
    box = dialog(p, "Alterar senha")
    new = "outra-senha-789"
    p.fill(R.PASSWORD_TEXT, "Senha atual", eva["password"], within=box)
    p.fill(R.PASSWORD_TEXT, "Nova senha (mín. 8 caracteres)", new, within=box)
    p.fill(R.PASSWORD_TEXT, "Repita a nova senha", new + "x", within=box)
    key("Return")
    p.wait_text(r"^As senhas novas não são iguais\.$", within=box)
    p.fill(R.PASSWORD_TEXT, "Repita a nova senha", new, within=box)
    key("Return")
    p.wait_text(r"^Senha alterada com sucesso\.$", timeout=15)
    eva["password"] = new

    # Two-step sign-in: the key is readable (and the QR code named); the app's code turns it on.
    p.press(ROW, "Autenticação em dois fatores")
    box = dialog(p, "Ativar verificação em duas etapas", timeout=15)
    p.audit("the two-step activation dialog")
    secret = wait_for("eva: the key to type into an app",
                      lambda: next((t for t in p.texts(box) if re.fullmatch(r"[A-Z2-7 ]{16,}", t)), None), 5)
    code_until_accepted(p, secret, lambda: not any(name_of(f) == "Ativar verificação em duas etapas"
                                                   for f in p.frames()), within=box)
    p.wait_text(r"^Verificação em duas etapas ativada\.", timeout=15)

    # The devices dialog lists this one; Escape closes it.
    p.press(ROW, "Dispositivos e sessões")
    box = dialog(p, "Dispositivos e sessões", timeout=15)
    p.wait_text(r"^Este dispositivo$", within=box)
    p.audit("the devices dialog")
    closes_on_escape(p, "Dispositivos e sessões")

    # Signing in again asks for the code on its own page: five digits are refused there, the
    # app's code lets her in.
    sign_out(p)
    sign_in(p, eva["email"], eva["password"])
    p.wait_text(r"^Verificação em duas etapas$", timeout=15)
    p.audit("the two-step sign-in page")
    p.screenshot("two_step_page")
    field = wait_for("eva: the code field focused on the two-step page",
                     lambda: next((f for f in p.find_all(R.TEXT) if has(f, S.FOCUSED)), None), 10)
    type_text("12345")
    key("Return")
    p.wait_text(r"^Digite os 6 números que aparecem no app autenticador\.$")
    if not has(field, S.FOCUSED):
        raise Failure("eva: the code field lost the focus after the refusal")
    code_until_accepted(p, secret, lambda: p.find_all(R.PAGE_TAB, "Conversas"))
    signed_in(p)


# A settings row and the dialog it opens: each reads well and Escape closes it.
SETTINGS_DIALOGS = [
    ("Editar perfil", "Meu perfil"),
    ("Paletas de cores", "Personalizar aparência"),
    ("Contatos bloqueados", "Contatos bloqueados"),
    ("Espaço de anexos", "Espaço de anexos"),
    ("Verificação", "Verificação"),
    ("Excluir minha conta", "Excluir minha conta"),
    ("Sobre o Murmelwick", "Sobre o Murmelwick"),
]


def the_settings_dialogs(suite):
    (p, _), = people(suite, "hugo")
    open_section(p, "Configurações")
    for row, title in SETTINGS_DIALOGS:
        p.press(ROW, row)
        dialog(p, title, timeout=15)
        p.audit(f"the dialog '{title}'")
        closes_on_escape(p, title)
    # Escape took nothing with it: the account is still there.
    p.find(ROW, "Sair da conta")


def suspended_account_page(suite):
    (p, fabio), = people(suite, "fabio")
    sign_out(p)
    # A moderator's act, done where moderators do it: in the database.
    subprocess.run(["psql", os.environ["MW_PG_CONNINFO"], "-v", "ON_ERROR_STOP=1", "-qc",
                    "insert into public.suspensions (user_id, reason) select id, 'Spam em grupos' "
                    f"from auth.users where email = '{fabio['email']}'"], check=True, capture_output=True)
    sign_in(p, fabio["email"], fabio["password"])
    p.wait_text(r"^Conta suspensa$", timeout=15)
    p.wait_text(r"^Motivo: Spam em grupos$")
    p.audit("the suspension page")
    p.screenshot("suspension_page")
    p.press(R.PUSH_BUTTON, "Sair da conta")
    wait_for("fabio: the sign-in page after leaving the suspension page", lambda: p.find_all(R.TEXT, "E-mail"), 15)


def the_tray_menu(suite):
    """The tray icon's menu reads its items with the status marked; a status chosen there is the
    person's status on the main screen too."""
    (p, _), = people(suite, "gabi")
    want = ["Abrir o Murmelwick", "●  Online", "    Ausente", "    Ocupado", "    Invisível", "Sair do Murmelwick"]
    labels = wait_for("gabi: the tray menu built with her status",
                      lambda: [t for _, t in suite.tray.menu(p)] == want and want, 10)
    del labels
    suite.tray.click(p, "    Ocupado")
    wait_for("gabi: the tray menu to mark 'Ocupado'",
             lambda: [t for _, t in suite.tray.menu(p)][1:5] == ["    Online", "    Ausente", "●  Ocupado", "    Invisível"],
             10)
    p.wait_text(r"^Ocupado$")


SCENARIOS = [
    password_two_step_and_devices,
    the_tray_menu,
    the_settings_dialogs,
    suspended_account_page,
]
