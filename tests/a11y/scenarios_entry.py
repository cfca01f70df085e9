"""Scenarios of the entry pages: sign-up, sign-in and out, password recovery."""

import time

from harness import R, S, Failure, has, key, name_of, outbox_code, type_text, wait_for


def sign_up(p, person):
    p.press(R.RADIO_BUTTON, "Criar conta")
    wait_for(f"{p.label}: the sign-up mode", lambda: p.find_all(R.TEXT, "Nome de exibição"))
    p.audit("the sign-up form")
    first = p.find(R.TEXT, "Nome de exibição")
    wait_for(f"{p.label}: focus on the first field of the sign-up form", lambda: has(first, S.FOCUSED), 5)
    p.fill(R.TEXT, "Nome de exibição", person["name"])
    p.fill(R.TEXT, "Nome de usuário", person["username"])
    p.fill(R.TEXT, "E-mail", person["email"])
    p.fill(R.PASSWORD_TEXT, "Senha (mín. 8 caracteres)", person["password"])
    p.fill(R.PASSWORD_TEXT, "Repita a senha", person["password"])
    terms = p.press(R.CHECK_BOX, "Aceito os Termos de Uso e a Política de Privacidade")
    wait_for(f"{p.label}: the terms ticked", lambda: has(terms, S.CHECKED), timeout=5)
    p.press(R.PUSH_BUTTON, "Criar conta")
    signed_in(p)


def signed_in(p):
    wait_for(f"{p.label}: the main screen", lambda: p.find_all(R.PAGE_TAB, "Conversas"), timeout=20)


def sign_out(p):
    """Through the sidebar's settings section, as a person at the keyboard."""
    p.select_tab("Configurações")
    p.find(R.PUSH_BUTTON, "Sair da conta")
    p.audit("the settings section")
    p.press(R.PUSH_BUTTON, "Sair da conta")
    # It asks first; the question's own "Sair" signs out.
    p.find(R.PUSH_BUTTON, "Sair")
    p.audit("the sign-out question")
    p.press(R.PUSH_BUTTON, "Sair")
    wait_for(f"{p.label}: the sign-in page", lambda: p.find_all(R.TEXT, "E-mail"), 15)


def sign_in(p, email, password):
    p.fill(R.TEXT, "E-mail", email)
    p.fill(R.PASSWORD_TEXT, "Senha", password)
    key("Return")


def sign_up_two_people(suite):
    ana = suite.program_for("ana").start()
    bruno = suite.program_for("bruno").start()
    sign_up(ana, suite.person("ana"))
    sign_up(bruno, suite.person("bruno"))


def wrong_password_keeps_focus_then_sign_out_and_in(suite):
    carla = suite.person("carla")
    p = suite.program_for("carla").start()
    sign_up(p, carla)
    sign_out(p)
    email = p.find(R.TEXT, "E-mail")

    # The sign-in page opens with the e-mail field focused.
    wait_for("carla: focus on the e-mail field after signing out", lambda: has(email, S.FOCUSED), 10)

    # A wrong password: the banner tells why and the password field keeps the focus.
    sign_in(p, carla["email"], "errada-123")
    p.wait_text("E-mail ou senha incorretos.")
    pw = p.find(R.PASSWORD_TEXT, "Senha")
    wait_for("carla: the password field to keep the focus after the failure",
             lambda: has(pw, S.FOCUSED), 10)
    desc = pw.get_description() or ""
    if "incorretos" not in desc:
        raise Failure(f"the focused password field does not describe the failure: '{desc}'")

    # Tab order follows the layout: password, its eye button, the main button, the recovery link.
    order = []
    for _ in range(3):
        key("Tab")
        time.sleep(0.05)
        f = wait_for("the focus after Tab", p.focused, 5)
        order.append(name_of(f))
        if order[-1] == "Entrar":
            p.screenshot("focus_ring_on_the_main_button")
    want = ["Mostrar senha", "Entrar", "Esqueci minha senha"]
    if order != want:
        raise Failure(f"Tab from the password field goes {order}, the layout says {want}")

    sign_in(p, carla["email"], carla["password"])
    signed_in(p)


def password_recovery_through_the_outbox(suite):
    dora = suite.person("dora")
    p = suite.program_for("dora").start()
    sign_up(p, dora)
    sign_out(p)
    p.fill(R.TEXT, "E-mail", dora["email"])

    # Escape closes the dialog; the page is there as before.
    p.press(R.PUSH_BUTTON, "Esqueci minha senha")
    dialog = wait_for("dora: the dialog 'Recuperar senha'",
                      lambda: next((f for f in p.frames() if name_of(f) == "Recuperar senha"), None), 10)
    p.audit("the recovery dialog")
    email = p.find(R.TEXT, "E-mail", within=dialog)
    wait_for("dora: focus on the dialog's e-mail field", lambda: has(email, S.FOCUSED), 5)
    key("Escape")
    wait_for("dora: Escape to close 'Recuperar senha'",
             lambda: all(name_of(f) != "Recuperar senha" for f in p.frames()), 5)

    p.press(R.PUSH_BUTTON, "Esqueci minha senha")
    dialog = wait_for("dora: the dialog 'Recuperar senha' again",
                      lambda: next((f for f in p.frames() if name_of(f) == "Recuperar senha"), None), 10)
    asked = time.time() - 1
    key("Return")   # the e-mail is filled in from the page
    code = p.find(R.TEXT, "Código recebido por e-mail", within=dialog, timeout=15)
    p.wait_text("Se existir uma conta com esse e-mail, enviamos um código para ele.")
    wait_for("dora: focus on the code field", lambda: has(code, S.FOCUSED), 5)
    type_text(outbox_code(suite.outbox, dora["email"], asked))
    key("Return")
    new_password = "nova-senha-456"
    pw = p.find(R.PASSWORD_TEXT, "Nova senha (mín. 8 caracteres)", within=dialog)
    wait_for("dora: focus on the new password", lambda: has(pw, S.FOCUSED), 5)
    type_text(new_password)
    key("Return")
    signed_in(p)
    wait_for("dora: 'Recuperar senha' to close once signed in",
             lambda: all(name_of(f) != "Recuperar senha" for f in p.frames()), 10)

    # The new password is the one that works now.
    sign_out(p)
    sign_in(p, dora["email"], new_password)
    signed_in(p)


SCENARIOS = [
    sign_up_two_people,
    wrong_password_keeps_focus_then_sign_out_and_in,
    password_recovery_through_the_outbox,
]
