// People, groups, profile, verification against the local stack.

#include "it_support.h"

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

} // namespace

TEST(PeopleIt, ContactsFindBlockAndReport)
{
    GW_NEED_STACK();
    Person a = makePerson();
    Person b = makePerson();
    const auto found = run(a->findProfile(b.username));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->userId, b.id);
    EXPECT_EQ(found->relation, QStringLiteral("none"));
    // The random suffix makes a username that nobody has; the lookup must come back empty rather
    // than throw.
    EXPECT_FALSE(run(a->findProfile(QStringLiteral("ninguem_") + Backend::newId().left(8))));
    const QString unknown = run(a->sendRequest(QStringLiteral("ninguem_") + Backend::newId().left(8)));
    // The answer for an unknown name is checked only by what it must not be, so its exact word
    // stays free to change.
    for (const char *known : {"sent", "accepted", "already_sent", "already_contact", "you_blocked", "self"})
        EXPECT_NE(unknown, QLatin1String(known));
    EXPECT_EQ(run(a->sendRequest(a.username)), QStringLiteral("self"));

    EXPECT_EQ(run(a->sendRequest(b.username)), QStringLiteral("sent"));
    // Repeating the request is not an error: it returns normally with its own status word.
    EXPECT_EQ(run(a->sendRequest(b.username)), QStringLiteral("already_sent"));
    QString contactId;
    for (const auto &c : run(b->myContacts()))
        if (c.userId == a.id) {
            // Both sides refer to the contact by this row id; accepting and removing below depend
            // on it.
            contactId = c.contactId;
            EXPECT_TRUE(c.isPendingReceived());
        }
    ASSERT_FALSE(contactId.isEmpty());
    for (const auto &c : run(a->myContacts()))
        if (c.userId == b.id)
            EXPECT_TRUE(c.isPendingSent());
    // Only the addressee accepts; the requester's attempt changes nothing and says so.
    EXPECT_THROW(run(a->acceptRequest(contactId)), BackendError);
    run(b->acceptRequest(contactId));
    // A random id matches no row, and that must surface as an error, not pass as a silent no-op.
    EXPECT_THROW(run(b->acceptRequest(Backend::newId())), BackendError);
    for (const auto &c : run(a->myContacts()))
        if (c.userId == b.id)
            EXPECT_TRUE(c.isAccepted());
    EXPECT_EQ(run(a->findProfile(b.username))->relation, QStringLiteral("contact"));

    const QString conversation = run(a->openDirect(b.id));
    const QString msg = Backend::newId();
    run(b->sendMessage({}, QStringLiteral("spam"), conversation, false, msg));
    run(a->reportUser(conversation, QStringLiteral("  mandou spam  "), {msg}, QStringLiteral("spam"), b.id));
    // A report needs no conversation, no text and no messages, as long as its reason is one the
    // backend accepts.
    run(a->reportUser(std::nullopt, QString(), {}, QStringLiteral("outro"), b.id));
    // "chato" is not among the accepted reasons, while "spam" and "outro" passed above.
    EXPECT_EQ(failureOf([&] { run(a->reportUser(conversation, QString(), {}, QStringLiteral("chato"), b.id)); }),
              QString::fromUtf8("Escolha o motivo da denúncia."));

    run(a->blockUser(b.id));
    const auto blocks = run(a->myBlocks());
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks[0].userId, b.id);
    // The blocker can still find the profile, now with the relation "blocked" instead of
    // "contact".
    EXPECT_EQ(run(a->findProfile(b.username))->relation, QStringLiteral("blocked"));
    run(a->unblockUser(b.id));
    EXPECT_TRUE(run(a->myBlocks()).isEmpty());

    // The block ended the contact: removing it again is a failure, not a success.
    EXPECT_THROW(run(b->removeContact(contactId)), BackendError);
}

TEST(PeopleIt, ProfileSaveAndStatusAlone)
{
    GW_NEED_STACK();
    Person a = makePerson();
    run(a->updateProfile(QStringLiteral("Ana Nova"), QStringLiteral("de férias"), QString::fromUtf8("Ausente")));
    auto p = run(a->myProfile());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->displayName, QStringLiteral("Ana Nova"));
    EXPECT_EQ(p->personalMessage, QString::fromUtf8("de férias"));
    // A status change sent alone cannot undo a name saved from another device.
    auto other = secondDevice(a);
    run(other->updateProfile(QStringLiteral("Ana Outra"), QStringLiteral("oi"), QStringLiteral("Online")));
    // Sent from the first client after the second one has saved a new name and message, so both
    // must survive this call.
    run(a->updateStatus(QStringLiteral("Ocupado")));
    p = run(a->myProfile());
    EXPECT_EQ(p->displayName, QStringLiteral("Ana Outra"));
    EXPECT_EQ(p->personalMessage, QStringLiteral("oi"));
    EXPECT_EQ(p->status, QStringLiteral("Ocupado"));
    // A picture from elsewhere is refused by the backend.
    EXPECT_EQ(failureOf([&] {
                  run(a->updateProfile(QStringLiteral("Ana"), QString(), QStringLiteral("Online"),
                                       QStringLiteral("https://evil.example/x.png")));
              }),
              QString::fromUtf8("Endereço de foto inválido."));
    // No new address and a final true: the profile must come back without a picture, and the
    // address refused above must not have been stored.
    run(a->updateProfile(QStringLiteral("Ana"), QString(), QStringLiteral("Online"), std::nullopt, true));
    EXPECT_FALSE(run(a->myProfile())->avatarUrl);
}

TEST(PeopleIt, GroupsAndTheirRules)
{
    GW_NEED_STACK();
    Person a = makePerson();
    Person b = makePerson();
    Person c = makePerson();
    // Both b and c are contacts of a but not of each other, so a is the one who can bring them
    // together in a group.
    makeContacts(a, b);
    makeContacts(a, c);
    // The name and the member list are checked separately: here the list is valid and only the
    // name is empty; the next call reverses that.
    EXPECT_EQ(failureOf([&] { run(a->createGroup(QString(), {b.id})); }),
              QString::fromUtf8("O nome do grupo precisa ter de 1 a 60 caracteres."));
    EXPECT_EQ(failureOf([&] { run(a->createGroup(QStringLiteral("Vazio"), {})); }),
              QString::fromUtf8("Escolha de 1 a 49 contatos para o grupo."));
    const QString g = run(a->createGroup(QStringLiteral("Turma"), {b.id}));
    auto members = run(a->groupMembers(g));
    // The creator counts as a member, so inviting one person makes two.
    ASSERT_EQ(members.size(), 2);
    run(a->addGroupMembers(g, {c.id}));
    EXPECT_EQ(run(a->groupMembers(g)).size(), 3);
    bool listed = false;
    for (const auto &s : run(b->myGroups()))
        if (s.conversationId == g) {
            listed = true;
            EXPECT_EQ(s.name, QStringLiteral("Turma"));
            EXPECT_FALSE(s.isAdmin());
        }
    EXPECT_TRUE(listed);
    // At this point b is an ordinary member, so the refusal comes from the administrator rule.
    EXPECT_EQ(failureOf([&] { run(b->updateGroup(g, QStringLiteral("Minha"), QString())); }),
              QString::fromUtf8("Só administradores do grupo podem fazer isso."));
    run(a->updateGroup(g, QStringLiteral("Turma 2"), QStringLiteral("sobre")));
    // b has to be an administrator before the next two checks. Otherwise they would stop at the
    // administrator rule and never reach the one that protects the creator.
    run(a->setGroupRole(g, b.id, QStringLiteral("admin")));
    EXPECT_EQ(failureOf([&] { run(b->setGroupRole(g, a.id, QStringLiteral("member"))); }),
              QString::fromUtf8("Quem criou o grupo não pode deixar de ser administrador."));
    EXPECT_EQ(failureOf([&] { run(b->removeGroupMember(g, a.id)); }),
              QString::fromUtf8("Quem criou o grupo não pode ser removido."));
    // Clearing the picture of a group that never had one must succeed.
    run(a->setGroupAvatar(g, std::nullopt));
    // Allowed because b was promoted above; it also shows that an administrator who did not create
    // the group can remove others.
    run(b->removeGroupMember(g, c.id));
    // Someone removed gets a refusal, not an empty member list.
    EXPECT_EQ(failureOf([&] { run(c->groupMembers(g)); }), QString::fromUtf8("Você não faz mais parte deste grupo."));
    // This send succeeds while b is still a member, so the refusal after leaving can only come
    // from having left.
    run(b->sendMessage({}, QStringLiteral("oi grupo"), g, false, Backend::newId()));
    run(b->leaveGroup(g));
    EXPECT_EQ(failureOf([&] { run(b->sendMessage({}, QStringLiteral("ainda?"), g, false, Backend::newId())); }),
              QString::fromUtf8("Você não faz mais parte deste grupo."));
}

TEST(PeopleIt, VerificationRequest)
{
    GW_NEED_STACK();
    Person a = makePerson();
    auto v = run(a->myVerification());
    EXPECT_TRUE(v.canRequest);
    EXPECT_FALSE(v.pending());
    EXPECT_EQ(failureOf([&] {
                  run(a->requestVerification(std::nullopt, QStringLiteral("Sou eu mesma, de verdade, juro."),
                                             QStringLiteral("person"), QStringLiteral("Ana Souza"),
                                             {QStringLiteral("http://x.example")}));
              }),
              QString::fromUtf8("Use até 3 links, todos começando com https://"));
    run(a->requestVerification(std::nullopt, QStringLiteral("Sou eu mesma, de verdade, juro."),
                               QStringLiteral("person"), QStringLiteral("Ana Souza"),
                               {QStringLiteral("https://ana.example")}));
    v = run(a->myVerification());
    EXPECT_TRUE(v.pending());
    EXPECT_EQ(failureOf([&] {
                  run(a->requestVerification(std::nullopt, QStringLiteral("Sou eu mesma, de verdade, juro."),
                                             QStringLiteral("person"), QStringLiteral("Ana Souza"), {}));
              }),
              QString::fromUtf8("Você já tem um pedido em análise."));
    run(a->cancelVerificationRequest());
    EXPECT_FALSE(run(a->myVerification()).pending());
}

TEST(PeopleIt, DevicesAndRevocation)
{
    GW_NEED_STACK();
    Person a = makePerson();
    run(a->registerDevice());
    auto other = secondDevice(a);
    run(other->registerDevice());
    const auto sessions = run(a->mySessions());
    ASSERT_GE(sessions.size(), 2);
    QString current, foreign;
    for (const auto &s : sessions)
        (s.isCurrent ? current : foreign) = s.sessionId;
    EXPECT_EQ(
        failureOf([&] { run(a->revokeSession(current)); }),
        QString::fromUtf8("Este é o dispositivo que você está usando agora. Para sair dele, use \"Sair da conta\"."));
    run(a->revokeSession(foreign));
    EXPECT_THROW(run(other->refreshSession()), AuthError);
}
