// Conversations and messages against the local stack.

#include "it_support.h"

#include <libpq-fe.h>

#include <QSet>

#include <gtest/gtest.h>

using namespace mw;
using namespace gwtest;

namespace {

template <typename F> QString failureOf(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return Backend::friendlyError(e);
    }
    return QStringLiteral("(no failure)");
}

struct Pair {
    Person a = makePerson();
    Person b = makePerson();
    QString contactId;
    QString conversation;
    Pair()
    {
        contactId = makeContacts(a, b);
        conversation = run(a->openDirect(b.id));
    }
};

} // namespace

TEST(MessagesIt, SendEditDeleteAndTheLists)
{
    GW_NEED_STACK();
    Pair p;
    EXPECT_EQ(run(p.b->openDirect(p.a.id)), p.conversation); // one conversation per pair

    const QString first = Backend::newId();
    run(p.a->sendMessage({}, QStringLiteral("oi"), p.conversation, false, first));
    // A retry with the same id is not a second message.
    run(p.a->sendMessage({}, QStringLiteral("oi"), p.conversation, false, first));
    const QString reply = Backend::newId();
    run(p.b->sendMessage({}, QStringLiteral("olá"), p.conversation, false, reply, first));
    const QString forwarded = Backend::newId();
    run(p.b->sendMessage({}, QStringLiteral("encaminhada"), p.conversation, true, forwarded));

    auto page = run(p.a->loadMessages(p.conversation));
    ASSERT_EQ(page.size(), 3);
    EXPECT_EQ(page[0].id, first); // oldest first
    EXPECT_EQ(page[1].replyToId.value_or(QString()), first);
    EXPECT_EQ(page[1].replySenderId.value_or(QString()), p.a.id);
    EXPECT_TRUE(page[2].forwarded);
    EXPECT_FALSE(page[0].forwarded);

    const auto summaries = run(p.a->chatSummaries());
    bool found = false;
    for (const auto &s : summaries) {
        if (s.conversationId == p.conversation) {
            found = true;
            EXPECT_EQ(s.otherUserId, p.b.id);
            EXPECT_EQ(s.unreadCount, 2);
            EXPECT_EQ(s.lastBody.value_or(QString()), QStringLiteral("encaminhada"));
        }
    }
    EXPECT_TRUE(found);
    run(p.a->markRead(p.conversation));
    for (const auto &s : run(p.a->chatSummaries()))
        if (s.conversationId == p.conversation)
            EXPECT_EQ(s.unreadCount, 0);

    run(p.a->editMessage(first, QStringLiteral("oi!")));
    run(p.a->deleteForAll(first));
    EXPECT_EQ(failureOf([&] { run(p.a->editMessage(first, QStringLiteral("de novo"))); }),
              QString::fromUtf8("Essa mensagem já foi apagada."));
    EXPECT_EQ(failureOf([&] { run(p.a->editMessage(reply, QStringLiteral("não é minha"))); }),
              QString::fromUtf8("Só quem enviou a mensagem pode fazer isso."));
    run(p.a->deleteForMe(forwarded));
    page = run(p.a->loadMessages(p.conversation));
    ASSERT_EQ(page.size(), 2);
    EXPECT_TRUE(page[0].deletedAt);
    EXPECT_TRUE(page[0].editedAt);
    EXPECT_EQ(page[0].body, QString());
    EXPECT_EQ(run(p.b->loadMessages(p.conversation)).size(), 3); // deleted for one person only

    run(p.a->clearConversation(p.conversation));
    EXPECT_TRUE(run(p.a->loadMessages(p.conversation)).isEmpty());
    run(p.b->hideConversation(p.conversation));
    EXPECT_TRUE(run(p.b->loadMessages(p.conversation)).isEmpty());
    run(p.a->sendMessage({}, QStringLiteral("voltei"), p.conversation, false, Backend::newId()));
    for (const auto &s : run(p.b->chatSummaries()))
        if (s.conversationId == p.conversation)
            EXPECT_FALSE(s.hidden); // a new message brings it back
}

TEST(MessagesIt, CodesThatReachThePerson)
{
    GW_NEED_STACK();
    Pair p;
    const QString id = Backend::newId();
    run(p.a->sendMessage({}, QStringLiteral("antiga"), p.conversation, false, id));
    EXPECT_EQ(failureOf([&] { run(p.a->sendMessage({}, QString(), p.conversation, false, Backend::newId())); }),
              QString::fromUtf8("A mensagem está vazia ou passa de 4000 caracteres."));
    EXPECT_EQ(failureOf([&] { run(p.b->sendMessage({}, QStringLiteral("x"), p.conversation, false, id)); }),
              QString::fromUtf8("Não consegui enviar para essa conversa. Tente de novo."));
    EXPECT_EQ(
        failureOf([&] {
            run(p.a->sendMessage({}, QStringLiteral("x"), p.conversation, false, Backend::newId(), Backend::newId()));
        }),
        QString::fromUtf8("A mensagem que você quis responder não existe mais."));

    // Sixteen minutes later the message can no longer be edited; two days later not deleted for all.
    sql(QStringLiteral("update public.messages set created_at = created_at - interval '16 minutes' where id = '%1'")
            .arg(id));
    EXPECT_EQ(failureOf([&] { run(p.a->editMessage(id, QStringLiteral("tarde"))); }),
              QString::fromUtf8("Só dá para editar uma mensagem até 15 minutos depois de enviar."));
    sql(QStringLiteral("update public.messages set created_at = created_at - interval '2 days' where id = '%1'")
            .arg(id));
    EXPECT_EQ(failureOf([&] { run(p.a->deleteForAll(id)); }),
              QString::fromUtf8(
                  "Só dá para apagar para todos até 48 horas depois de enviar. Você ainda pode apagar só para você."));

    // No longer contacts: no more messages.
    run(p.b->removeContact(p.contactId));
    EXPECT_EQ(failureOf([&] {
                  run(p.a->sendMessage({}, QStringLiteral("ainda?"), p.conversation, false, Backend::newId()));
              }),
              QString::fromUtf8("Vocês não são mais contatos, então não dá para enviar mensagens."));
    // Blocked: the block sentence.
    Pair q;
    run(q.b->blockUser(q.a.id));
    EXPECT_EQ(
        failureOf([&] { run(q.a->sendMessage({}, QStringLiteral("oi"), q.conversation, false, Backend::newId())); }),
        QString::fromUtf8("Não foi possível enviar: uma das pessoas bloqueou a outra."));
    // A stranger is not a member.
    Person c = makePerson();
    const QString asStranger =
        failureOf([&] { run(c->sendMessage({}, QStringLiteral("oi"), q.conversation, false, Backend::newId())); });
    EXPECT_EQ(asStranger, QString::fromUtf8("Você não faz mais parte deste grupo."));
}

TEST(MessagesIt, PagesOfFiftyWithoutGapsOrRepeats)
{
    GW_NEED_STACK();
    Pair p;
    QStringList sent;
    for (int i = 0; i < 120; ++i) {
        // The backend limits how fast one person sends; this test is not about that.
        if (i % 40 == 0)
            sql(QStringLiteral("delete from public.rate_events where user_id in ('%1', '%2')").arg(p.a.id, p.b.id));
        const QString id = Backend::newId();
        sent.append(id);
        run((i % 2 ? p.b : p.a)->sendMessage({}, QStringLiteral("m%1").arg(i), p.conversation, false, id));
    }
    // Rows written in one transaction share one clock reading; the pages still
    // must neither skip nor repeat them.
    QStringList seen;
    auto page = run(p.a->loadMessages(p.conversation));
    QList<int> sizes{int(page.size())};
    QList<ChatMessage> all = page;
    while (page.size() == 50) {
        page = run(p.a->loadMessagesBefore(p.conversation, page.first()));
        sizes.append(int(page.size()));
        all = page + all;
    }
    EXPECT_EQ(sizes, (QList<int>{50, 50, 20}));
    for (const auto &m : all)
        seen.append(m.id);
    EXPECT_EQ(seen, sent);
    for (int i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].createdAt, all[i].createdAt);

    // The same pages through a time point: strictly older than it.
    const auto newest = run(p.a->loadMessages(p.conversation));
    const auto older = run(p.a->loadMessages(p.conversation, newest.first().createdAt));
    ASSERT_EQ(older.size(), 50);
    EXPECT_EQ(older.last().id, sent[69]);
}

// Two sends of one id that reach the server together (a retry racing the first attempt, or the
// outbox resending after a restart) both succeed and leave one message. The conversation's row
// is held, so both pass the existence check and then wait to write, neither having written.
// Holding that one row (not the messages table) keeps other tests' sends on the stack out of it.
TEST(MessagesIt, TwoSendsOfOneIdAtOnceBothSettle)
{
    GW_NEED_STACK();
    Pair p;
    auto second = secondDevice(p.a);
    const QString id = Backend::newId();

    PGconn *hold = PQconnectdb(qgetenv("MW_PG_CONNINFO").constData());
    ASSERT_EQ(PQstatus(hold), CONNECTION_OK) << PQerrorMessage(hold);
    PQclear(PQexec(hold, "begin"));
    const QByteArray conversation = p.conversation.toUtf8();
    const char *values[] = {conversation.constData()};
    PGresult *locked = PQexecParams(hold, "select 1 from public.conversations where id = $1::uuid for update", 1,
                                    nullptr, values, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK) << PQerrorMessage(hold);
    ASSERT_EQ(PQntuples(locked), 1) << "the conversation's row held";
    PQclear(locked);
    const int holder = PQbackendPID(hold);

    auto first = p.a->sendMessage({}, QStringLiteral("uma vez"), p.conversation, false, id);
    auto again = (*second).sendMessage({}, QStringLiteral("uma vez"), p.conversation, false, id);
    // Sends waiting, directly or behind one another, on the held row: only this test's two.
    const auto waiting = [holder] {
        return sql(QStringLiteral("with recursive behind(pid) as ("
                                  "  select a.pid from pg_stat_activity a where %1 = any (pg_blocking_pids(a.pid))"
                                  "  union select a.pid from pg_stat_activity a join behind b on b.pid = any "
                                  "(pg_blocking_pids(a.pid)))"
                                  " select count(*) from pg_stat_activity a join behind b on b.pid = a.pid"
                                  " where a.wait_event_type = 'Lock' and a.query ilike '%send_message%'")
                       .arg(holder))
            .toInt();
    };
    for (int i = 0; i < 400 && waiting() < 2; ++i)
        pump(50);
    EXPECT_EQ(waiting(), 2) << "both sends waiting inside the server on the held conversation (20 s)";
    PQclear(PQexec(hold, "commit"));
    PQfinish(hold);

    EXPECT_NO_THROW(run(std::move(first), "the first send"));
    EXPECT_NO_THROW(run(std::move(again), "the racing send of the same id"));
    int copies = 0;
    for (const ChatMessage &m : run(p.b->loadMessages(p.conversation)))
        copies += m.id == id;
    EXPECT_EQ(copies, 1);
}
