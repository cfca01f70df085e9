#include "backend/backend.h"

namespace mw {

namespace {

struct Row {
    // The list does not own its strings. Its backing array lives as long as the Row it
    // initializes, which for the table below is the whole run; assigning a new list to a Row later
    // would leave it dangling.
    std::initializer_list<const char *> matches;
    const char *sentence;
};

// Tried in order; the first match text found in the lower-cased source wins.
// Where one match text contains another the longer one comes first.
const Row kRows[] = {
    {{"socketexception", "failed host lookup", "clientexception"},
     "Sem conexão com a internet. Confira sua rede e tente de novo."},
    {{"signups are disabled", "signup is disabled", "email_provider_disabled", "signups not allowed"},
     "O cadastro está desligado no Supabase. Em Authentication > Sign In / Providers, ligue \"Enable Email "
     "provider\" e \"Allow new users to sign up\"."},
    {{"already_verified"}, "Esta conta já tem um selo."},
    {{"request_pending"}, "Você já tem um pedido em análise."},
    {{"cooldown_active"}, "Ainda não dá para pedir de novo. Veja a data na tela de Verificação."},
    {{"invalid_legal_name"}, "Informe o nome (de 3 a 120 caracteres)."},
    {{"invalid_description"}, "A descrição precisa ter de 20 a 600 caracteres."},
    {{"invalid_links"}, "Use até 3 links, todos começando com https://"},
    {{"invalid_company_id"}, "CNPJ inválido. Confira os 14 caracteres."},
    {{"invalid_kind"}, "Escolha o tipo de selo."},
    {{"recent_login_required"}, "Por segurança, saia da conta e entre de novo (com senha e 2FA) para excluí-la."},
    {{"confirmation_required"}, "Digite EXCLUIR para confirmar."},
    {{"call_full"}, "A chamada está cheia (máximo de 6 pessoas)."},
    {{"invalid_name"}, "O nome do grupo precisa ter de 1 a 60 caracteres."},
    {{"invalid_members"}, "Escolha de 1 a 49 contatos para o grupo."},
    {{"not_admin"}, "Só administradores do grupo podem fazer isso."},
    {{"group_full"}, "O grupo chegou ao limite de 50 membros."},
    {{"cannot_remove_creator"}, "Quem criou o grupo não pode ser removido."},
    {{"cannot_demote_creator"}, "Quem criou o grupo não pode deixar de ser administrador."},
    {{"last_admin"}, "O grupo precisa de pelo menos um administrador. Promova outra pessoa antes."},
    {{"use_leave"}, "Para sair do grupo, use \"Sair do grupo\"."},
    {{"invalid_url"}, "Endereço de foto inválido."},
    {{"not_member"}, "Você não faz mais parte deste grupo."},
    {{"file_type_blocked"}, "Este tipo de arquivo não pode ser enviado por segurança (programas e scripts)."},
    {{"file_too_large"}, "Arquivo grande demais. O limite é de 15 MB por arquivo."},
    {{"quota_exceeded"}, "Seu espaço de anexos acabou. Apagar mensagens com anexo \"para todos\" libera espaço."},
    {{"upload_missing"}, "O arquivo não chegou ao servidor. Tente enviar de novo."},
    {{"attachment_invalid", "invalid_file"}, "Não consegui validar o anexo. Tente enviar de novo."},
    {{"account_suspended"}, "Sua conta está suspensa. Saia e entre de novo para ver os detalhes."},
    {{"rate_limited"}, "Você está fazendo isso rápido demais. Espere um pouco e tente de novo."},
    {{"too_many_reports"}, "Você já enviou muitas denúncias hoje. Tente de novo amanhã."},
    {{"invalid_reason"}, "Escolha o motivo da denúncia."},
    {{"blocked"}, "Não foi possível enviar: uma das pessoas bloqueou a outra."},
    {{"edit_window_closed"}, "Só dá para editar uma mensagem até 15 minutos depois de enviar."},
    {{"delete_window_closed"},
     "Só dá para apagar para todos até 48 horas depois de enviar. Você ainda pode apagar só para você."},
    {{"message_deleted"}, "Essa mensagem já foi apagada."},
    {{"reply_target_missing"}, "A mensagem que você quis responder não existe mais."},
    {{"not_sender"}, "Só quem enviou a mensagem pode fazer isso."},
    {{"cannot_revoke_current"},
     "Este é o dispositivo que você está usando agora. Para sair dele, use \"Sair da conta\"."},
    {{"wrong_current_password"}, "A senha atual está incorreta."},
    {{"mfa_required"}, "Esta conta usa verificação em duas etapas. Saia e entre de novo digitando o código."},
    {{"invalid totp", "mfa_verification_failed", "mfa verification failed"},
     "Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."},
    {{"aal2"}, "Confirme o código do app autenticador para continuar."},
    {{"same_password", "different from the old password"}, "A nova senha precisa ser diferente da atual."},
    {{"not_contacts"}, "Vocês não são mais contatos, então não dá para enviar mensagens."},
    {{"message_id_conflict"}, "Não consegui enviar para essa conversa. Tente de novo."},
    {{"invalid_body"}, "A mensagem está vazia ou passa de 4000 caracteres."},
    {{"no_such_contact"}, "Esse contato ou pedido não existe mais."},
    {{"no_rows_changed"}, "Nada mudou: isso já tinha sido feito ou não existe mais. Atualize e confira."},
    {{"no_such_session"}, "Esse dispositivo já foi desconectado."},
    {{"details_too_long"}, "Os detalhes da denúncia podem ter até 500 caracteres."},
    {{"group_description_too_long"}, "A descrição do grupo pode ter até 200 caracteres."},
    {{"invalid_role"}, "Papel inválido: escolha entre administrador(a) e membro."},
    {{"cannot_block_self"}, "Você não pode bloquear a si mesmo."},
    {{"call_id_conflict"}, "Não consegui iniciar a chamada. Tente de novo."},
    {{"invalid login credentials"}, "E-mail ou senha incorretos."},
    {{"already registered", "already been registered"}, "Já existe uma conta com esse e-mail."},
    {{"email not confirmed"}, "Confirme seu e-mail antes de entrar (veja sua caixa de entrada)."},
    {{"password should be", "weak_password", "weak password"}, "A senha é fraca demais. Use pelo menos 8 caracteres."},
    {{"rate limit", "too many"}, "Muitas tentativas seguidas. Espere um pouco e tente de novo."},
    {{"invalid email", "unable to validate email"}, "Esse e-mail não parece válido."},
    // Row with a compound rule; its third test is handled in code below.
    {{"token has expired", "otp_expired"}, "Código inválido ou expirado. Peça um novo."},
    {{"could not find the function", "could not find the table", "pgrst202", "pgrst205"},
     "O banco ainda não foi configurado. Rode o script SQL da etapa 1 no painel do Supabase."},
    {{"duplicate key", "23505"}, "Isso já existe."},
    {{"row-level security", "permission denied"}, "Você não tem permissão para fazer isso."},
    {{"payload too large", "too large"}, "O arquivo é grande demais."},
};

// Auth, database and storage errors inherit describe() unchanged, so their own branches give the
// same text as the BackendError branch would; they keep the choice fixed should one of them gain
// an override.
QString sourceText(const std::exception &error)
{
    // Auth, database and storage errors are read by their message; everything
    // else by the way it describes itself.
    if (auto *e = dynamic_cast<const AuthError *>(&error))
        return e->message();
    if (auto *e = dynamic_cast<const DatabaseError *>(&error))
        return e->message();
    if (auto *e = dynamic_cast<const StorageError *>(&error))
        return e->message();
    // Must come after the three tests above, since those types are BackendErrors too. A
    // FunctionError arrives here with its body in the text, so a code such as "rate_limited" in
    // the body can still find its row.
    if (auto *e = dynamic_cast<const BackendError *>(&error))
        return e->describe();
    // For exceptions from outside the gateway, such as std::bad_alloc, whose what() is read as
    // UTF-8.
    return QString::fromUtf8(error.what());
}

} // namespace

QString Backend::friendlyError(const std::exception &error)
{
    // Kept beside the lower-cased copy because the original spelling is what gets returned when no
    // row matches.
    const QString source = sourceText(error);
    const QString lower = source.toLower();

    // Decided by type, whatever the message says. It takes the sentence by index, so the
    // connection row has to stay first in kRows.
    if (auto *t = dynamic_cast<const TransportError *>(&error); t && t->socketLevel())
        return QString::fromUtf8(kRows[0].sentence);

    // Row order is part of the rule. "file_type_blocked" also contains "blocked", and it gets the
    // file type sentence only because its row stands above the "blocked" one; a new row needs the
    // same check against the rows around it.
    for (const Row &row : kRows) {
        bool hit = false;
        for (const char *m : row.matches) {
            if (lower.contains(QLatin1String(m))) {
                hit = true;
                break;
            }
        }
        // The extra rule for the expired-code row: "invalid" and "token" anywhere in the text, in
        // either order. "Token is invalid" holds neither match text but hits here. The row is
        // recognised by having exactly two matches with "token has expired" first, so adding,
        // removing or reordering them switches the rule off. The size test also ensures that
        // begin() can be read. Rows higher up have already had their chance, so they win over this
        // looser test.
        if (!hit && row.matches.size() == 2 && qstrcmp(*row.matches.begin(), "token has expired") == 0)
            hit = lower.contains(QLatin1String("invalid")) && lower.contains(QLatin1String("token"));
        if (hit)
            return QString::fromUtf8(row.sentence);
    }
    return source;
}

QString Backend::friendlyError(std::exception_ptr error)
{
    // std::rethrow_exception must not be given a null pointer, so "no error" is answered first,
    // with a null string.
    if (!error)
        return {};
    try {
        // Rethrowing is the way to get at the object behind an exception_ptr. Catching it by
        // reference keeps its dynamic type, which the casts in sourceText and friendlyError depend
        // on.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return friendlyError(e);
    } catch (...) {
        // Something not derived from std::exception was thrown, so there is no text to search.
        return QStringLiteral("Erro desconhecido.");
    }
}

} // namespace mw
