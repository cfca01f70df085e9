#include "backend/backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace mw;

namespace {

struct Case {
    // The message as a server might word it. Some rows put the telling part inside longer text,
    // such as "error 23505", or change its letter case, as in "pgrst205", to show that a match may
    // sit anywhere in the message and ignores case.
    const char *text;
    // The full expected sentence in UTF-8, not a fragment, so a change in punctuation alone fails
    // the test.
    const char *sentence;
};

// Shared by the first three table rows and by the connection test at the end of the file, so those
// places cannot drift apart.
const char kNoNet[] = "Sem conexão com a internet. Confira sua rede e tente de novo.";
// Expected for three different wordings, among them "otp_expired" and "the token is invalid". The
// bare word "invalid" must not lead here, which a later test checks with "invalid request".
const char kTokenRow[] = "Código inválido ou expirado. Peça um novo.";

// Every match text of every row, as a database message, in table order.
const Case kEveryMatch[] = {
    {"SocketException: x", kNoNet},
    {"Failed host lookup: 'x'", kNoNet},
    {"ClientException: closed", kNoNet},
    {"Signups are disabled", "O cadastro está desligado no Supabase. Em Authentication > Sign In / Providers, ligue "
                             "\"Enable Email provider\" e \"Allow new users to sign up\"."},
    {"signup is disabled", "O cadastro está desligado no Supabase. Em Authentication > Sign In / Providers, ligue "
                           "\"Enable Email provider\" e \"Allow new users to sign up\"."},
    {"email_provider_disabled", "O cadastro está desligado no Supabase. Em Authentication > Sign In / Providers, ligue "
                                "\"Enable Email provider\" e \"Allow new users to sign up\"."},
    {"Signups not allowed for this instance",
     "O cadastro está desligado no Supabase. Em Authentication > Sign In / Providers, ligue \"Enable Email provider\" "
     "e \"Allow new users to sign up\"."},
    {"already_verified", "Esta conta já tem um selo."},
    {"request_pending", "Você já tem um pedido em análise."},
    {"cooldown_active", "Ainda não dá para pedir de novo. Veja a data na tela de Verificação."},
    {"invalid_legal_name", "Informe o nome (de 3 a 120 caracteres)."},
    {"invalid_description", "A descrição precisa ter de 20 a 600 caracteres."},
    {"invalid_links", "Use até 3 links, todos começando com https://"},
    {"invalid_company_id", "CNPJ inválido. Confira os 14 caracteres."},
    {"invalid_kind", "Escolha o tipo de selo."},
    {"recent_login_required", "Por segurança, saia da conta e entre de novo (com senha e 2FA) para excluí-la."},
    {"confirmation_required", "Digite EXCLUIR para confirmar."},
    {"call_full", "A chamada está cheia (máximo de 6 pessoas)."},
    {"invalid_name", "O nome do grupo precisa ter de 1 a 60 caracteres."},
    {"invalid_members", "Escolha de 1 a 49 contatos para o grupo."},
    {"not_admin", "Só administradores do grupo podem fazer isso."},
    {"group_full", "O grupo chegou ao limite de 50 membros."},
    {"cannot_remove_creator", "Quem criou o grupo não pode ser removido."},
    {"cannot_demote_creator", "Quem criou o grupo não pode deixar de ser administrador."},
    {"last_admin", "O grupo precisa de pelo menos um administrador. Promova outra pessoa antes."},
    {"use_leave", "Para sair do grupo, use \"Sair do grupo\"."},
    {"invalid_url", "Endereço de foto inválido."},
    {"not_member", "Você não faz mais parte deste grupo."},
    {"file_type_blocked", "Este tipo de arquivo não pode ser enviado por segurança (programas e scripts)."},
    {"file_too_large", "Arquivo grande demais. O limite é de 15 MB por arquivo."},
    {"quota_exceeded", "Seu espaço de anexos acabou. Apagar mensagens com anexo \"para todos\" libera espaço."},
    {"upload_missing", "O arquivo não chegou ao servidor. Tente enviar de novo."},
    {"attachment_invalid", "Não consegui validar o anexo. Tente enviar de novo."},
    {"invalid_file", "Não consegui validar o anexo. Tente enviar de novo."},
    {"account_suspended", "Sua conta está suspensa. Saia e entre de novo para ver os detalhes."},
    {"rate_limited", "Você está fazendo isso rápido demais. Espere um pouco e tente de novo."},
    {"too_many_reports", "Você já enviou muitas denúncias hoje. Tente de novo amanhã."},
    {"invalid_reason", "Escolha o motivo da denúncia."},
    {"blocked", "Não foi possível enviar: uma das pessoas bloqueou a outra."},
    {"edit_window_closed", "Só dá para editar uma mensagem até 15 minutos depois de enviar."},
    {"delete_window_closed",
     "Só dá para apagar para todos até 48 horas depois de enviar. Você ainda pode apagar só para você."},
    {"message_deleted", "Essa mensagem já foi apagada."},
    {"reply_target_missing", "A mensagem que você quis responder não existe mais."},
    {"not_sender", "Só quem enviou a mensagem pode fazer isso."},
    {"cannot_revoke_current",
     "Este é o dispositivo que você está usando agora. Para sair dele, use \"Sair da conta\"."},
    {"wrong_current_password", "A senha atual está incorreta."},
    {"mfa_required", "Esta conta usa verificação em duas etapas. Saia e entre de novo digitando o código."},
    {"Invalid TOTP code entered",
     "Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."},
    {"mfa_verification_failed",
     "Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."},
    {"MFA verification failed",
     "Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."},
    {"AAL2 required to enroll a new factor", "Confirme o código do app autenticador para continuar."},
    {"same_password", "A nova senha precisa ser diferente da atual."},
    {"New password should be different from the old password.", "A nova senha precisa ser diferente da atual."},
    {"not_contacts", "Vocês não são mais contatos, então não dá para enviar mensagens."},
    {"message_id_conflict", "Não consegui enviar para essa conversa. Tente de novo."},
    {"invalid_body", "A mensagem está vazia ou passa de 4000 caracteres."},
    {"no_such_contact", "Esse contato ou pedido não existe mais."},
    {"no_rows_changed", "Nada mudou: isso já tinha sido feito ou não existe mais. Atualize e confira."},
    {"no_such_session", "Esse dispositivo já foi desconectado."},
    {"details_too_long", "Os detalhes da denúncia podem ter até 500 caracteres."},
    {"group_description_too_long", "A descrição do grupo pode ter até 200 caracteres."},
    {"invalid_role", "Papel inválido: escolha entre administrador(a) e membro."},
    {"cannot_block_self", "Você não pode bloquear a si mesmo."},
    {"call_id_conflict", "Não consegui iniciar a chamada. Tente de novo."},
    {"Invalid login credentials", "E-mail ou senha incorretos."},
    {"User already registered", "Já existe uma conta com esse e-mail."},
    {"A user with this email address has already been registered", "Já existe uma conta com esse e-mail."},
    {"Email not confirmed", "Confirme seu e-mail antes de entrar (veja sua caixa de entrada)."},
    {"Password should be at least 8 characters.", "A senha é fraca demais. Use pelo menos 8 caracteres."},
    {"weak_password", "A senha é fraca demais. Use pelo menos 8 caracteres."},
    {"weak password", "A senha é fraca demais. Use pelo menos 8 caracteres."},
    {"email rate limit exceeded", "Muitas tentativas seguidas. Espere um pouco e tente de novo."},
    {"Too many requests", "Muitas tentativas seguidas. Espere um pouco e tente de novo."},
    {"Invalid email", "Esse e-mail não parece válido."},
    {"Unable to validate email address: invalid format", "Esse e-mail não parece válido."},
    {"Token has expired or is invalid", kTokenRow},
    {"otp_expired", kTokenRow},
    {"the token is invalid", kTokenRow},
    {"Could not find the function public.f without parameters",
     "O banco ainda não foi configurado. Rode o script SQL da etapa 1 no painel do Supabase."},
    {"Could not find the table 'public.x' in the schema cache",
     "O banco ainda não foi configurado. Rode o script SQL da etapa 1 no painel do Supabase."},
    {"PGRST202", "O banco ainda não foi configurado. Rode o script SQL da etapa 1 no painel do Supabase."},
    {"pgrst205", "O banco ainda não foi configurado. Rode o script SQL da etapa 1 no painel do Supabase."},
    {"duplicate key value violates unique constraint", "Isso já existe."},
    {"error 23505", "Isso já existe."},
    {"new row violates row-level security policy", "Você não tem permissão para fazer isso."},
    {"permission denied for table x", "Você não tem permissão para fazer isso."},
    {"Payload too large", "O arquivo é grande demais."},
    {"The object is too large", "O arquivo é grande demais."},
};

} // namespace

// Several texts may share one sentence: the three wordings for a wrong authenticator code all give
// the same answer, and each still has its own row, so losing one of them is noticed. A match text
// added to friendlyError needs a row in the table, since the loop sees nothing beyond it.
TEST(FriendlyError, EveryRowByItsMatchTexts)
{
    for (const Case &c : kEveryMatch) {
        // The type and the status 400 are the same for all rows, so the differing sentences can
        // come from the message text alone.
        const DatabaseError e(QString::fromUtf8(c.text), 400);
        // toStdString yields UTF-8, the same encoding as the literals, so accented letters compare
        // byte by byte. EXPECT_EQ lets the loop go on after a mismatch, and the printed text tells
        // which row failed.
        EXPECT_EQ(Backend::friendlyError(e).toStdString(), c.sentence) << c.text;
    }
}

// Guards the order in which texts are tried. "file_type_blocked" contains "blocked", which has a
// sentence of its own; if the shorter text were tried first, a refused file type would be reported
// as one person having blocked the other.
TEST(FriendlyError, LongerCodesWinOverTheTextsTheyContain)
{
    // These rows also appear in the large table, so a reworded sentence has to be changed in both
    // places. Others here merely resemble another text: "invalid_legal_name" does not contain
    // "invalid_name", because "legal_" stands in between, and each must keep its own answer.
    const Case order[] = {
        {"file_type_blocked", "Este tipo de arquivo não pode ser enviado por segurança (programas e scripts)."},
        {"too_many_reports", "Você já enviou muitas denúncias hoje. Tente de novo amanhã."},
        {"rate_limited", "Você está fazendo isso rápido demais. Espere um pouco e tente de novo."},
        {"invalid_legal_name", "Informe o nome (de 3 a 120 caracteres)."},
        {"not_member", "Você não faz mais parte deste grupo."},
    };
    // No row label is printed here; a failure is identified by the expected sentence that
    // EXPECT_EQ shows.
    for (const Case &c : order)
        EXPECT_EQ(Backend::friendlyError(DatabaseError(QString::fromUtf8(c.text), 400)).toStdString(), c.sentence);
}

TEST(FriendlyError, KindsOfErrorAndTheirSourceText)
{
    // Auth errors are read by their message, in any letter case.
    EXPECT_EQ(Backend::friendlyError(AuthError("INVALID Login Credentials", 400, "invalid_credentials")),
              QString::fromUtf8("E-mail ou senha incorretos."));
    EXPECT_EQ(Backend::friendlyError(StorageError("Payload Too Large", 413)),
              QString::fromUtf8("O arquivo é grande demais."));
    // "invalid" alone is not the token row.
    EXPECT_EQ(Backend::friendlyError(AuthError("invalid request", 400)), QStringLiteral("invalid request"));
    // The program's own errors keep their "Exception: " form.
    EXPECT_EQ(
        Backend::friendlyError(PlainError(QString::fromUtf8("Nenhum app autenticador está ativado nesta conta."))),
        QString::fromUtf8("Exception: Nenhum app autenticador está ativado nesta conta."));
    EXPECT_EQ(Backend::friendlyError(PlainError("wrong_current_password")),
              QString::fromUtf8("A senha atual está incorreta."));
    // Unknown codes come back with their letter case.
    EXPECT_EQ(Backend::friendlyError(DatabaseError("Some_Unknown_Code", 400)), QStringLiteral("Some_Unknown_Code"));
    // Any other exception by its own text.
    EXPECT_EQ(
        Backend::friendlyError(std::runtime_error("quota_exceeded")),
        QString::fromUtf8("Seu espaço de anexos acabou. Apagar mensagens com anexo \"para todos\" libera espaço."));
}

// For these errors the kind decides and the message is ignored. The case built with false as its
// last argument must reach the same sentence, and so must an error passed as an exception_ptr,
// which has to be unpacked before its type can be seen.
TEST(FriendlyError, SocketErrorsAreNoConnectionWhateverTheirText)
{
    // "file_too_large" is the telling case: as a DatabaseError it gives the sentence about the 15
    // MB limit, so getting the connection sentence proves that the kind is considered before the
    // text. The empty string shows that no message is needed at all.
    for (const char *text : {"Connection refused", "file_too_large", "", "Host 127.0.0.1 not found"}) {
        // The last argument, true, marks a failure of the socket itself; the handshake case after
        // the loop passes false.
        const TransportError e(QString::fromUtf8(text), 1, true);
        EXPECT_EQ(Backend::friendlyError(e).toStdString(), kNoNet) << text;
    }
    // A transport failure above the socket still reads as a client failure.
    EXPECT_EQ(Backend::friendlyError(TransportError("SSL handshake failed", 6, false)).toStdString(), kNoNet);
    // Through an exception_ptr as well.
    EXPECT_EQ(Backend::friendlyError(std::make_exception_ptr(TransportError("x", 1, true))).toStdString(), kNoNet);
}
