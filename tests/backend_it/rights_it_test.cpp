// Data rights against the local stack: the export holds the account, a removed
// account signs in no more and leaves nothing in the storage folder, and a
// message deleted for everyone takes its stored file with it.

#include "it_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mw;
using namespace gwtest;

namespace {

QString storageRoot() { return QDir(qEnvironmentVariable("MW_STACK_DIR")).filePath(QStringLiteral("server/storage")); }

// Every file and folder under the storage folder whose path names the id.
QStringList storedUnder(const QString &id)
{
    QStringList found;
    QDirIterator it(storageRoot(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(id))
            found << path;
    }
    return found;
}

// Waits up to 20 s for the clean-up to leave nothing under the id.
QStringList leftAfterCleanup(const QString &id)
{
    QDeadlineTimer deadline(20000);
    QStringList left = storedUnder(id);
    while (!left.isEmpty() && !deadline.hasExpired()) {
        pump(100);
        left = storedUnder(id);
    }
    return left;
}

// Sends one file as an attachment; returns the message id and the stored path.
std::pair<QString, QString> sendFile(Person &p, const QString &conversation, const QString &dir, const QString &name)
{
    const QString local = QDir(dir).filePath(name);
    QFile f(local);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("conteúdo de ") + name.toUtf8());
    f.close();
    const UploadTicket t =
        run(p->requestUpload(conversation, QStringLiteral("text/plain"), name, QFileInfo(local).size()));
    run(p->uploadFile(t.path, local, QStringLiteral("text/plain")));
    EXPECT_EQ(run(p->finalizeUpload(t.id)), QStringLiteral("ok"));
    const QString id = Backend::newId();
    run(p->sendMessage({t.id}, QStringLiteral("segue o arquivo"), conversation, false, id));
    return {id, t.path};
}

QStringList bodies(const QJsonArray &messages)
{
    QStringList out;
    for (const QJsonValue &m : messages)
        out << m.toObject().value(QStringLiteral("body")).toString();
    return out;
}

} // namespace

TEST(RightsIt, ExportHoldsTheAccountAndRemovalLeavesNothing)
{
    GW_NEED_STACK();
    Person a = makePerson(QStringLiteral("rt"));
    Person b = makePerson(QStringLiteral("rt"));
    makeContacts(a, b);
    const QString dm = run(a->openDirect(b.id));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    run(a->sendMessage({}, QStringLiteral("oi, tudo bem?"), dm, false, Backend::newId()));
    run(b->sendMessage({}, QStringLiteral("mensagem da outra pessoa"), dm, false, Backend::newId()));
    const auto [fileMessage, filePath] = sendFile(a, dm, dir.path(), QStringLiteral("nota.txt"));
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString picturePath = dir.filePath(QStringLiteral("foto.png"));
    ASSERT_TRUE(picture.save(picturePath));
    const QString avatar = run(a->uploadAvatar(picturePath));
    run(a->updateProfile(a.displayName, QString(), QStringLiteral("Online"), avatar));
    const QString group = run(a->createGroup(QStringLiteral("Trilha"), {b.id}));
    run(a->sendMessage({}, QStringLiteral("no grupo"), group, false, Backend::newId()));
    ASSERT_FALSE(storedUnder(a.id).isEmpty()) << "the account's files are in the storage folder";

    // The export: what the account holds, and nothing that others sent.
    const QJsonObject data = QJsonDocument::fromJson(run(a->exportMyData())).object();
    EXPECT_EQ(data.value(QStringLiteral("profile")).toObject().value(QStringLiteral("username")).toString(),
              a.username);
    EXPECT_EQ(data.value(QStringLiteral("profile")).toObject().value(QStringLiteral("avatar_url")).toString(), avatar);
    const QStringList sent = bodies(data.value(QStringLiteral("messages_sent")).toArray());
    EXPECT_EQ(QSet<QString>(sent.begin(), sent.end()),
              (QSet<QString>{QStringLiteral("oi, tudo bem?"), QStringLiteral("segue o arquivo"),
                             QStringLiteral("no grupo")}));
    QStringList contactNames;
    for (const QJsonValue &c : data.value(QStringLiteral("contacts")).toArray())
        contactNames << c.toObject().value(QStringLiteral("username")).toString();
    EXPECT_EQ(contactNames, QStringList{b.username});
    const QJsonArray groups = data.value(QStringLiteral("groups")).toArray();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Trilha"));
    bool attachmentListed = false;
    for (const QJsonValue &m : data.value(QStringLiteral("messages_sent")).toArray())
        if (m.toObject().value(QStringLiteral("id")).toString() == fileMessage)
            attachmentListed = m.toObject().value(QStringLiteral("attachments")).toArray().size() == 1;
    EXPECT_TRUE(attachmentListed);

    // Removal without the client removing a file first: the service does it afterwards.
    ASSERT_TRUE(run(a->loginIsRecent()));
    run(a->deleteMyAccount());
    EXPECT_EQ(leftAfterCleanup(a.id), QStringList());
    auto again = newClient();
    EXPECT_THROW(run(again->signIn(a.email, a.password)), AuthError);
    // The other person keeps what they sent, and the group goes on with them.
    EXPECT_EQ(
        sql(QStringLiteral("select count(*) from public.messages where sender_id = '%1' and not is_system").arg(b.id)),
        QStringLiteral("1"));
    EXPECT_EQ(sql(QStringLiteral(
                      "select role from public.conversation_members where conversation_id = '%1' and user_id = '%2'")
                      .arg(group, b.id)),
              QStringLiteral("admin"));
}

TEST(RightsIt, FilesOfMessagesDeletedForAllAndOfRemovedGroupsGo)
{
    GW_NEED_STACK();
    Person a = makePerson(QStringLiteral("rt"));
    Person b = makePerson(QStringLiteral("rt"));
    makeContacts(a, b);
    const QString dm = run(a->openDirect(b.id));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto [gone, gonePath] = sendFile(a, dm, dir.path(), QStringLiteral("apagar.txt"));
    const auto [kept, keptPath] = sendFile(a, dm, dir.path(), QStringLiteral("manter.txt"));
    const QString goneId = QFileInfo(gonePath).completeBaseName();
    const QString keptId = QFileInfo(keptPath).completeBaseName();
    // The gateway's delete does not remove the object (the screen does, without waiting): the service catches it.
    run(a->deleteForAll(gone));
    EXPECT_EQ(leftAfterCleanup(goneId), QStringList());
    EXPECT_FALSE(storedUnder(keptId).isEmpty()) << "a file still in use stays";

    // A group whose last member leaves is removed with its picture.
    const QString group = run(b->createGroup(QStringLiteral("Efêmero"), {a.id}));
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkRed);
    const QString picturePath = dir.filePath(QStringLiteral("grupo.png"));
    ASSERT_TRUE(picture.save(picturePath));
    const QString url = run(b->uploadGroupAvatar(group, picturePath));
    run(b->setGroupAvatar(group, url));
    ASSERT_FALSE(storedUnder(group).isEmpty());
    run(a->leaveGroup(group));
    run(b->leaveGroup(group));
    EXPECT_EQ(leftAfterCleanup(group), QStringList());
}

TEST(RightsIt, ALargeExportArrivesWhole)
{
    GW_NEED_STACK();
    Person a = makePerson(QStringLiteral("rt"));
    Person b = makePerson(QStringLiteral("rt"));
    makeContacts(a, b);
    const QString dm = run(a->openDirect(b.id));
    // Some megabytes: the answer is sent in many pieces as the socket drains. Inserted in
    // batches: a transaction announcing over 10,000 changes makes every channel of the stack
    // read again, which cuts the calls that other tests run beside this one.
    for (int from = 1; from <= 20000; from += 4000)
        sql(QStringLiteral("insert into public.messages (id, conversation_id, sender_id, body, created_at) "
                           "select gen_random_uuid(), '%1', '%2', 'mensagem número ' || g || repeat(' ç', 40), "
                           "now() - interval '1 day' + g * interval '1 millisecond' from generate_series(%3, %4) g")
                .arg(dm, a.id)
                .arg(from)
                .arg(from + 3999));
    const QByteArray text = run(a->exportMyData());
    EXPECT_GT(text.size(), 4 * 1024 * 1024);
    const QJsonArray sent = QJsonDocument::fromJson(text).object().value(QStringLiteral("messages_sent")).toArray();
    ASSERT_EQ(sent.size(), 20000);
    EXPECT_EQ(sent.last().toObject().value(QStringLiteral("body")).toString(),
              QStringLiteral("mensagem número 20000") + QString(QStringLiteral(" ç")).repeated(40));
}
