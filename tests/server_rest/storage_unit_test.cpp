// Object names, on-disk placement, multipart bodies and signed-URL tokens of the storage routes.
#include <gtest/gtest.h>

#include <QDateTime>

#include "storage/objectkey.h"

using namespace mws::storage;

TEST(StorageKeys, NamesAndPlacement)
{
    struct Case {
        QString key;
        bool ok;
    };
    const Case cases[] = {
        {QStringLiteral("u1/c42/foto.png"), true},
        {QStringLiteral("a b(1)!.png"), true},
        {QStringLiteral("../etc/passwd"), false},
        {QStringLiteral("u1/../../x"), false},
        {QStringLiteral("u1/./x"), false},
        {QStringLiteral("/abs/x"), false},
        {QStringLiteral("u1//x"), false},
        {QStringLiteral("u1/"), false},
        {QStringLiteral("ação.png"), false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a#b"), false},
        {QString(), false},
        {QString(1025, u'a'), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validObjectKey(c.key), c.ok) << c.key.toStdString();
    EXPECT_FALSE(validBucketId(QStringLiteral("..")));
    EXPECT_FALSE(validBucketId(QStringLiteral("a/b")));
    EXPECT_TRUE(validBucketId(QStringLiteral("group-avatars")));

    const QString root = QStringLiteral("/data/storage");
    EXPECT_EQ(objectFile(root, QStringLiteral("attachments"), QStringLiteral("u1/a.png"), QStringLiteral("v1")),
              QStringLiteral("/data/storage/attachments/u1/a.png#v1"));
    EXPECT_TRUE(
        objectFile(root, QStringLiteral("attachments"), QStringLiteral("../x"), QStringLiteral("v1")).isEmpty());
    EXPECT_TRUE(objectFile(root, QStringLiteral(".."), QStringLiteral("x"), QStringLiteral("v1")).isEmpty());
    EXPECT_TRUE(objectFile(root, QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("../v")).isEmpty());
}

TEST(StorageKeys, Multipart)
{
    // The file part has an empty name and is known as a file by its filename. Its data contains a
    // line starting with two dashes that is not the boundary and must stay in the data. The line
    // break before a real delimiter belongs to the delimiter, so the first part is 3600 with
    // nothing after it.
    const QByteArray body = "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
                            "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\n"
                            "Content-Type: image/png\r\n\r\n\x89PNG\r\n--not-the-end\r\n"
                            "--XyZ--\r\n";
    QList<Part> parts;
    ASSERT_TRUE(parseMultipart(body, "multipart/form-data; boundary=XyZ", &parts));
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].name, "cacheControl");
    EXPECT_EQ(parts[0].data, "3600");
    EXPECT_TRUE(parts[1].isFile);
    EXPECT_EQ(parts[1].contentType, "image/png");
    EXPECT_EQ(parts[1].data, "\x89PNG\r\n--not-the-end");
    QList<Part> none;
    EXPECT_FALSE(parseMultipart(body, "multipart/form-data", &none));
    // The closing delimiter is absent, so the body counts as cut short and is refused.
    EXPECT_FALSE(parseMultipart("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
                                "multipart/form-data; boundary=XyZ", &none));
}

TEST(StorageKeys, TokensRangesAndTypes)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The time is passed in, so expiry can be tested without waiting: the token lasts 60 seconds
    // and is refused at now + 61.
    const QByteArray t = signToken("secret", QStringLiteral("attachments/u1/a.png"), now, now + 60);
    QString why;
    auto claims = verifyToken("secret", t, now, &why);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->value(QLatin1String("url")).toString(), QStringLiteral("attachments/u1/a.png"));
    EXPECT_FALSE(verifyToken("other", t, now, &why).has_value());
    EXPECT_FALSE(verifyToken("secret", t, now + 61, &why).has_value());
    EXPECT_EQ(why, QStringLiteral("jwt expired"));
    QByteArray forged = t;
    // Changes the third character after the first dot, inside the claims. Switching between A and
    // B guarantees a real change, so the signature no longer matches.
    forged[forged.indexOf('.') + 3] = forged[forged.indexOf('.') + 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifyToken("secret", forged, now, &why).has_value());
    EXPECT_FALSE(verifyToken("secret", "a.b", now, &why).has_value());

    qint64 a = 0, b = 0;
    // Both ends are included. For 100 bytes, -10 means the last ten, 90 to 99, and 95- runs to 99.
    // A start of 100 lies past the last byte and is refused.
    EXPECT_TRUE(parseByteRange("bytes=0-9", 100, &a, &b));
    EXPECT_EQ(b, 9);
    EXPECT_TRUE(parseByteRange("bytes=-10", 100, &a, &b));
    EXPECT_EQ(a, 90);
    EXPECT_TRUE(parseByteRange("bytes=95-", 100, &a, &b));
    EXPECT_EQ(b, 99);
    EXPECT_FALSE(parseByteRange("bytes=100-", 100, &a, &b));
    EXPECT_FALSE(parseByteRange("bytes=5-1", 100, &a, &b));

    EXPECT_TRUE(mimeAllowed(QStringLiteral("image/png"), {QStringLiteral("image/png")}));
    EXPECT_TRUE(mimeAllowed(QStringLiteral("image/jpeg"), {QStringLiteral("image/*")}));
    EXPECT_FALSE(mimeAllowed(QStringLiteral("text/html"), {QStringLiteral("image/*")}));
    // An empty list means no restriction, not that nothing is allowed.
    EXPECT_TRUE(mimeAllowed(QStringLiteral("text/html"), {}));
}
