// REST and storage against the running stack: bad input answered cleanly with nothing written,
// row-level security deciding, and the storage object life cycle. Skipped without MW_API_URL.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include <libpq-fe.h>

namespace {

// An unset variable reads as an empty string, so the callers test with isEmpty and treat unset and
// empty alike.
QString env(const char *name) { return qEnvironmentVariable(name); }

// One HTTP answer, copied out so that it outlives the network reply. A status of 0 means no HTTP
// status was received, for example after a refused connection or a timeout.
struct Reply {
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers;
    QJsonValue json() const
    {
        // Only a top-level array or object comes through. A bare scalar body such as 3, or an
        // unparsable one, gives a null value, which is why the procedure checks compare the raw
        // body for scalars.
        const QJsonDocument d = QJsonDocument::fromJson(body);
        return d.isArray() ? QJsonValue(d.array()) : d.isObject() ? QJsonValue(d.object()) : QJsonValue();
    }
    QString code() const { return json().toObject().value(QLatin1String("code")).toString(); }
    // The storage service puts its own status in the body as a string, and it can differ from the
    // HTTP status: a duplicate upload below answers HTTP 400 with "409" in here.
    QString statusCode() const { return json().toObject().value(QLatin1String("statusCode")).toString(); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

Reply call(const QByteArray &method, const QString &path, const QByteArray &body = {}, const Headers &headers = {},
           const QString &key = env("MW_SERVICE_KEY"), const QString &bearer = QString())
{
    static QNetworkAccessManager *nam = new QNetworkAccessManager;
    QNetworkRequest req(QUrl::fromEncoded((env("MW_API_URL") + path).toUtf8()));
    if (!key.isEmpty())
        req.setRawHeader("apikey", key.toUtf8());
    req.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? key : bearer).toUtf8());
    if (!body.isEmpty())
        req.setRawHeader("Content-Type", "application/json");
    for (const auto &[k, v] : headers)
        req.setRawHeader(k, v);
    QNetworkReply *r = nam->sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = r->readAll();
    for (const auto &[k, v] : r->rawHeaderPairs())
        out.headers.insert(k.toLower(), v);
    r->deleteLater();
    return out;
}

QByteArray sqlOne(const QByteArray &sql)
{
    PGconn *c = PQconnectdb(env("MW_PG_CONNINFO").toUtf8().constData());
    PGresult *r = PQexec(c, sql.constData());
    QByteArray out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
        out = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
        ADD_FAILURE() << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return out;
}

// Can be run again over leftovers of an aborted run. The table's owner defaults to the calling
// user and the policy admits only rows whose owner is that user; the fixed created_at lets a test
// compare the exact text. The loop takes execute rights from public and anon for the functions
// matching the pattern, where the backslashes make the underscores literal instead of wildcards.
// One bucket is private with a 1024-byte limit, the other public and PNG only; in both, a
// signed-in user reaches only objects whose first folder is their own id.
const char *kFixture = R"SQL(
create table if not exists public.zz_rest_probe (
  id bigserial primary key, owner uuid default auth.uid(), label text not null, n int, note text,
  created_at timestamptz default '2024-05-01 12:34:56.78+00');
alter table public.zz_rest_probe enable row level security;
drop policy if exists zz_rest_probe_own on public.zz_rest_probe;
create policy zz_rest_probe_own on public.zz_rest_probe for all to authenticated
  using (owner = auth.uid()) with check (owner = auth.uid());
revoke all on public.zz_rest_probe from anon;
create or replace function public.zz_rest_add(p_a int, p_b int default 1) returns int language sql as 'select p_a + p_b';
create or replace function public.zz_rest_fail(p_code text) returns void language plpgsql as
  $$ begin raise exception '%', p_code; end $$;
create or replace function public.zz_rest_rows(p_n int) returns table(i int, sq int) language sql as
  'select g, g * g from generate_series(1, p_n) g';
create or replace function public.zz_rest_set(p_n int) returns setof int language sql as 'select generate_series(1, p_n)';
create or replace function public.zz_rest_noop() returns void language sql as 'select';
create or replace function public.zz_rest_when() returns timestamptz language sql as
  $$ select '2024-05-01 12:34:56.78+00'::timestamptz $$;
create or replace function public.zz_rest_write(p_label text) returns void language sql as
  'insert into public.zz_rest_probe (label) values (p_label)';
do $$ declare f regprocedure; begin
  for f in select p.oid::regprocedure from pg_proc p where p.pronamespace = 'public'::regnamespace and p.proname like 'zz\_rest\_%' loop
    execute format('revoke all on function %s from public, anon', f);
    execute format('grant execute on function %s to authenticated, service_role', f);
  end loop; end $$;
insert into storage.buckets (id, name, public, file_size_limit) values ('zz-rest-test', 'zz-rest-test', false, 1024)
  on conflict (id) do nothing;
insert into storage.buckets (id, name, public, allowed_mime_types) values ('zz-rest-pub', 'zz-rest-pub', true, array['image/png'])
  on conflict (id) do nothing;
drop policy if exists zz_rest_objects on storage.objects;
create policy zz_rest_objects on storage.objects for all to authenticated
  using (bucket_id in ('zz-rest-test', 'zz-rest-pub') and (storage.foldername(name))[1] = auth.uid()::text)
  with check (bucket_id in ('zz-rest-test', 'zz-rest-pub') and (storage.foldername(name))[1] = auth.uid()::text);
)SQL";

struct User {
    QString id, token;
};

User signUp()
{
    const QString name = QStringLiteral("zzrest%1").arg(QRandomGenerator::global()->generate() % 100000000);
    const QJsonObject body{{QStringLiteral("email"), name + QStringLiteral("@example.com")},
                           {QStringLiteral("password"), QStringLiteral("Correct-Horse-9-Battery")},
                           {QStringLiteral("data"), QJsonObject{{QStringLiteral("username"), name}}}};
    const Reply r = call("POST", QStringLiteral("/auth/v1/signup"), QJsonDocument(body).toJson(QJsonDocument::Compact),
                         {}, env("MW_ANON_KEY"));
    const QJsonObject o = r.json().toObject();
    User u;
    u.token = o.value(QLatin1String("access_token")).toString();
    u.id = o.value(QLatin1String("user")).toObject().value(QLatin1String("id")).toString();
    return u;
}

class Stack : public ::testing::Test {
protected:
    static inline User a, b;
    static inline bool ready = false;
    static void SetUpTestSuite()
    {
        if (env("MW_API_URL").isEmpty() || env("MW_PG_CONNINFO").isEmpty())
            return;
        sqlOne(kFixture);
        a = signUp();
        b = signUp();
        ready = true;
    }
    // The probe objects leave again, so that checks over the whole schema by other suites see only the project's own.
    static void TearDownTestSuite()
    {
        if (!ready)
            return;
        sqlOne("drop table if exists public.zz_rest_probe; "
               "do $$ declare f regprocedure; begin for f in select p.oid::regprocedure from pg_proc p "
               "where p.pronamespace = 'public'::regnamespace and p.proname like 'zz\\_rest\\_%' loop "
               "execute format('drop function %s', f); end loop; end $$; "
               "drop policy if exists zz_rest_objects on storage.objects; "
               "delete from storage.objects where bucket_id in ('zz-rest-test', 'zz-rest-pub'); "
               "delete from storage.buckets where id in ('zz-rest-test', 'zz-rest-pub'); notify pgrst");
    }
    void SetUp() override
    {
        if (env("MW_API_URL").isEmpty())
            GTEST_SKIP() << "MW_API_URL is not set";
        ASSERT_TRUE(ready);
    }
    void needUsers()
    {
        if (a.token.isEmpty() || b.token.isEmpty())
            GTEST_SKIP() << "sign-up is not available on this stack";
    }
    static Reply as(const User &u, const QByteArray &m, const QString &p, const QByteArray &body = {},
                    const Headers &h = {})
    {
        return call(m, p, body, h, env("MW_ANON_KEY"), u.token);
    }
};

} // namespace

TEST_F(Stack, BadInputIsRefusedCleanly)
{
    const QByteArray big(5 * 1024 * 1024, 'x');
    struct Case {
        QByteArray method;
        QString path;
        QByteArray body;
        Headers headers;
        int status;
        QString code;
    };
    const QList<Case> cases = {
        {"GET", "/rest/v1/zz_no_such_table", {}, {}, 404, "PGRST205"},
        {"GET", "/rest/v1/zz_rest_prob", {}, {}, 404, "PGRST205"},
        {"GET", "/rest/v1/zz_rest_probe?select=nope", {}, {}, 400, "42703"},
        {"GET", "/rest/v1/zz_rest_probe?select=id;drop%20table%20zz_rest_probe", {}, {}, 400, "PGRST100"},
        {"GET", "/rest/v1/zz_rest_probe?select=id::text", {}, {}, 400, "PGRST100"},
        {"GET", "/rest/v1/zz_rest_probe?id;drop=eq.1", {}, {}, 400, "42703"},
        {"GET", "/rest/v1/zz_rest_probe?order=label;drop.desc", {}, {}, 400, "42703"},
        {"GET", "/rest/v1/zz_rest_probe?id=eq.not-a-number", {}, {}, 400, "22P02"},
        {"GET", "/rest/v1/zz_rest_probe?id=drop.1", {}, {}, 400, "PGRST100"},
        {"GET", "/rest/v1/zz_rest_probe", {}, {{"Accept-Profile", "private"}}, 406, "PGRST106"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"label\":", {}, 400, "PGRST102"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"nope\":1}", {}, 400, "PGRST204"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"label\\\"); drop table x; --\":1}", {}, 400, "PGRST204"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"label\":\"bad-type\",\"n\":\"abc\"}", {}, 400, "22P02"},
        {"POST",
         "/rest/v1/zz_rest_probe",
         "[{\"label\":\"bad-batch\"},{\"label\":\"bad-batch\",\"n\":{}}]",
         {},
         400,
         "22P02"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"label\":null}", {}, 400, "23502"},
        {"POST", "/rest/v1/zz_rest_probe", "{\"label\":\"" + big + "\"}", {}, 413, ""},
        {"PATCH", "/rest/v1/zz_rest_probe?id=eq.1", "[1]", {}, 400, "PGRST102"},
        {"POST", "/rest/v1/rpc/zz_rest_nope", "{}", {}, 404, "PGRST202"},
        {"POST", "/rest/v1/rpc/zz_rest_add", "{\"p_b\":1}", {}, 404, "PGRST202"},
        {"POST", "/rest/v1/rpc/zz_rest_add", "{\"p_a\":\"two\"}", {}, 400, "22P02"},
        {"POST", "/rest/v1/rpc/zz_rest_add", "{\"p_a\":\"1); drop table zz_rest_probe; --\"}", {}, 400, "22P02"},
        {"POST", "/rest/v1/rpc/zz_rest_add", "not json", {}, 400, "PGRST102"},
        {"POST", "/rest/v1/rpc/zz_rest_fail", "{\"p_code\":\"not_admin\"}", {}, 400, "P0001"},
        {"GET", "/rest/v1/rpc/zz_rest_write?p_label=bad-get", {}, {}, 405, "25006"},
        {"GET", "/rest/v1/zz_rest_probe?label=eq.x%27%3B%20drop%20table%20zz_rest_probe%3B--", {}, {}, 200, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.method + " " + c.path.left(120).toUtf8() + " " + c.body.left(80)).constData());
        const Reply r = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body.left(300).constData();
        if (!c.code.isEmpty())
            EXPECT_EQ(r.code(), c.code) << r.body.left(300).constData();
        if (r.status >= 400 && r.status != 413) {
            const QJsonObject o = r.json().toObject();
            EXPECT_TRUE(o.contains(QLatin1String("message")) && o.contains(QLatin1String("details"))
                        && o.contains(QLatin1String("hint")));
        }
    }
    EXPECT_EQ(call("POST", "/rest/v1/rpc/zz_rest_fail", "{\"p_code\":\"not_admin\"}")
                  .json()
                  .toObject()
                  .value("message")
                  .toString(),
              QStringLiteral("not_admin"));
    EXPECT_EQ(call("GET", "/rest/v1/zz_rest_prob").json().toObject().value("hint").toString(),
              QStringLiteral("Perhaps you meant the table 'public.zz_rest_probe'"));
    EXPECT_EQ(call("GET", "/rest/v1/zz_rest_probe", {}, {}, QStringLiteral("sb_publishable_wrong")).status, 401);
    EXPECT_EQ(call("GET", "/rest/v1/zz_rest_probe", {}, {}, env("MW_ANON_KEY"), QStringLiteral("not.a.jwt")).status,
              401);
    // Nothing of the refused writes arrived, and the table is still there.
    EXPECT_EQ(sqlOne("select count(*) from public.zz_rest_probe where label in ('bad-type', 'bad-batch', 'bad-get')"),
              "0");
}

TEST_F(Stack, Procedures)
{
    struct Case {
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        QByteArray expect;
    };
    const QList<Case> cases = {
        {"POST", "/rest/v1/rpc/zz_rest_add", "{\"p_a\":2}", 200, "3"},
        {"POST", "/rest/v1/rpc/zz_rest_add", "{\"p_a\":2,\"p_b\":5}", 200, "7"},
        {"GET", "/rest/v1/rpc/zz_rest_add?p_a=40&p_b=2", {}, 200, "42"},
        {"POST", "/rest/v1/rpc/zz_rest_rows", "{\"p_n\":3}", 200,
         "[{\"i\":1,\"sq\":1}, {\"i\":2,\"sq\":4}, {\"i\":3,\"sq\":9}]"},
        {"POST", "/rest/v1/rpc/zz_rest_rows?select=sq&sq=gt.1&order=sq.desc&limit=1", "{\"p_n\":3}", 200,
         "[{\"sq\":9}]"},
        {"GET", "/rest/v1/rpc/zz_rest_rows?p_n=2&i=eq.2", {}, 200, "[{\"i\":2,\"sq\":4}]"},
        {"POST", "/rest/v1/rpc/zz_rest_set", "{\"p_n\":3}", 200, "[1, 2, 3]"},
        {"POST", "/rest/v1/rpc/zz_rest_rows", "{\"p_n\":0}", 200, "[]"},
        {"POST", "/rest/v1/rpc/zz_rest_noop", {}, 204, ""},
        {"POST", "/rest/v1/rpc/zz_rest_when", "{}", 200, "\"2024-05-01T12:34:56.78+00:00\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.method + " " + c.path.toUtf8()).constData());
        const Reply r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.constData();
        // Compared as JSON: the separators between aggregated rows are the database's.
        if (c.expect.startsWith('['))
            EXPECT_EQ(QJsonDocument::fromJson(r.body), QJsonDocument::fromJson(c.expect)) << r.body.constData();
        else
            EXPECT_EQ(r.body, c.expect);
    }
    // A function whose result changes shape: the schema notification makes the service see it.
    sqlOne("drop function if exists public.zz_rest_shape(); "
           "create function public.zz_rest_shape() returns int language sql as 'select 1'; notify pgrst");
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    EXPECT_EQ(call("POST", "/rest/v1/rpc/zz_rest_shape", "{}").body, "1");
    sqlOne("drop function public.zz_rest_shape(); "
           "create function public.zz_rest_shape() returns setof int language sql as 'select generate_series(1, 2)'; "
           "notify pgrst, 'reload schema'");
    QEventLoop wait;
    QTimer::singleShot(500, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_EQ(QJsonDocument::fromJson(call("POST", "/rest/v1/rpc/zz_rest_shape", "{}").body),
              QJsonDocument::fromJson("[1,2]"));

    const Reply one =
        call("POST", "/rest/v1/rpc/zz_rest_rows", "{\"p_n\":1}", {{"Accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(one.body, "{\"i\":1,\"sq\":1}");
    const Reply many =
        call("POST", "/rest/v1/rpc/zz_rest_rows", "{\"p_n\":2}", {{"Accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(many.status, 406);
    EXPECT_EQ(many.code(), QStringLiteral("PGRST116"));
}

TEST_F(Stack, RowRulesDecide)
{
    needUsers();
    const Headers rep{{"Prefer", "return=representation"}};
    const Reply ins =
        as(a, "POST", "/rest/v1/zz_rest_probe?select=id,owner,label,created_at", "{\"label\":\"mine\"}", rep);
    ASSERT_EQ(ins.status, 201) << ins.body.constData();
    const QJsonObject row = ins.json().toArray().first().toObject();
    EXPECT_EQ(row.value("owner").toString(), a.id);
    EXPECT_EQ(row.value("created_at").toString(), QStringLiteral("2024-05-01T12:34:56.78+00:00"));
    const QString id = QString::number(row.value("id").toInteger());
    const QString one = "/rest/v1/zz_rest_probe?id=eq." + id;

    EXPECT_EQ(as(a, "POST", "/rest/v1/zz_rest_probe", "{\"label\":\"minimal\"}").status, 201);
    EXPECT_EQ(as(b, "GET", one).body, "[]"); // hidden from the other user
    EXPECT_EQ(as(b, "PATCH", one, "{\"label\":\"stolen\"}").status, 204); // silently nothing
    EXPECT_EQ(as(b, "DELETE", one).status, 204);
    EXPECT_EQ(sqlOne("select label from public.zz_rest_probe where id = " + id.toUtf8()), "mine");
    const Reply forged =
        as(b, "POST", "/rest/v1/zz_rest_probe", "{\"label\":\"forged\",\"owner\":\"" + a.id.toUtf8() + "\"}");
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.code(), QStringLiteral("42501"));
    const Reply anon = call("POST", "/rest/v1/zz_rest_probe", "{\"label\":\"anon\"}", {}, env("MW_ANON_KEY"));
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.code(), QStringLiteral("42501"));

    const Headers single{{"Accept", "application/vnd.pgrst.object+json"}, {"Prefer", "return=representation"}};
    const Reply upd = as(a, "PATCH", one + "&select=label", "{\"label\":\"changed\"}", single);
    EXPECT_EQ(upd.status, 200);
    EXPECT_EQ(upd.body, "{\"label\":\"changed\"}");
    const Reply none = as(b, "PATCH", one, "{\"label\":\"x\"}", single);
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.code(), QStringLiteral("PGRST116"));
    // A singular write touching two rows is rolled back.
    EXPECT_EQ(as(a, "PATCH", "/rest/v1/zz_rest_probe", "{\"note\":\"both\"}", single).status, 406);
    EXPECT_EQ(sqlOne("select count(*) from public.zz_rest_probe where note = 'both'"), "0");

    const Reply page =
        as(a, "GET", "/rest/v1/zz_rest_probe?select=label&order=label.asc&limit=1", {}, {{"Prefer", "count=exact"}});
    EXPECT_EQ(page.status, 206);
    EXPECT_EQ(page.headers.value("content-range"), "0-0/2");
    EXPECT_EQ(page.body, "[{\"label\":\"changed\"}]");
    const Reply filt =
        as(a, "GET",
           "/rest/v1/zz_rest_probe?select=label&label=in.(changed,\"x,y\")&note=is.null&order=note.desc.nullslast");
    EXPECT_EQ(filt.body, "[{\"label\":\"changed\"}]");
    const Reply del = as(a, "DELETE", one + "&select=label", {}, rep);
    EXPECT_EQ(del.body, "[{\"label\":\"changed\"}]");
}

TEST_F(Stack, StorageObjects)
{
    needUsers();
    const QString base = QStringLiteral("/storage/v1/object/zz-rest-test/");
    const QString key = a.id + QStringLiteral("/f.txt");
    const Headers text{{"Content-Type", "text/plain"}, {"x-upsert", "false"}};
    const Reply up = as(a, "POST", base + key, "first", text);
    ASSERT_EQ(up.status, 200) << up.body.constData();
    EXPECT_EQ(up.json().toObject().value("Key").toString(), QStringLiteral("zz-rest-test/") + key);
    const Reply again = as(a, "POST", base + key, "second", text);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.statusCode(), QStringLiteral("409"));
    EXPECT_EQ(as(a, "GET", base + key).body, "first");
    EXPECT_EQ(as(a, "POST", base + key, "second", {{"Content-Type", "text/plain"}, {"x-upsert", "true"}}).status, 200);
    const Reply got = as(a, "GET", base + key);
    EXPECT_EQ(got.body, "second");
    EXPECT_EQ(got.headers.value("content-type"), "text/plain");

    const Reply strangerUp = as(b, "POST", base + a.id + "/intruder.txt", "x", text);
    EXPECT_EQ(strangerUp.statusCode(), QStringLiteral("403"));
    EXPECT_EQ(as(b, "GET", base + key).statusCode(), QStringLiteral("404"));
    EXPECT_EQ(as(b, "POST", "/storage/v1/object/sign/zz-rest-test/" + key, "{\"expiresIn\":60}").statusCode(),
              QStringLiteral("404"));
    EXPECT_EQ(as(a, "POST", base + a.id + "/big.bin", QByteArray(2000, 'x'), text).statusCode(), QStringLiteral("413"));

    const QByteArray multipart = "--BND\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
                                 "--BND\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\n"
                                 "Content-Type: text/csv\r\n\r\na,b\r\n--BND--\r\n";
    EXPECT_EQ(
        as(a, "POST", base + a.id + "/sub/g.csv", multipart, {{"Content-Type", "multipart/form-data; boundary=BND"}})
            .status,
        200);
    const Reply csv = as(a, "GET", base + a.id + "/sub/g.csv");
    EXPECT_EQ(csv.body, "a,b");
    EXPECT_EQ(csv.headers.value("cache-control"), "max-age=3600");

    const Reply listed = as(a, "POST", "/storage/v1/object/list/zz-rest-test",
                            "{\"prefix\":\"" + a.id.toUtf8()
                                + "\",\"limit\":100,\"offset\":0,\"sortBy\":{\"column\":\"name\",\"order\":\"asc\"}}");
    ASSERT_EQ(listed.status, 200) << listed.body.constData();
    const QJsonArray items = listed.json().toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject().value("name").toString(), QStringLiteral("f.txt"));
    EXPECT_EQ(items[0].toObject().value("metadata").toObject().value("size").toInt(), 6);
    EXPECT_EQ(items[1].toObject().value("name").toString(), QStringLiteral("sub"));
    EXPECT_TRUE(items[1].toObject().value("id").isNull());
    EXPECT_EQ(as(b, "POST", "/storage/v1/object/list/zz-rest-test", "{\"prefix\":\"" + a.id.toUtf8() + "\"}").body,
              "[]");

    const Reply sign = as(a, "POST", "/storage/v1/object/sign/zz-rest-test/" + key, "{\"expiresIn\":60}");
    const QString url = sign.json().toObject().value("signedURL").toString();
    ASSERT_TRUE(url.startsWith(QStringLiteral("/object/sign/zz-rest-test/") + key + "?token="))
        << sign.body.constData();
    const Reply dl = call("GET", "/storage/v1" + url, {}, {}, QString());
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.body, "second");
    EXPECT_EQ(call("GET", "/storage/v1" + url + "x", {}, {}, QString()).status, 400);
    const QString other = "/storage/v1/object/sign/zz-rest-test/" + a.id + "/sub/g.csv" + url.mid(url.indexOf('?'));
    EXPECT_EQ(call("GET", other, {}, {}, QString()).code(), QStringLiteral("InvalidSignature"));

    // Names that would leave the bucket's folder never reach the disk.
    for (const QString &bad :
         {QStringLiteral("%2e%2e/%2e%2e/escape.txt"), a.id + QStringLiteral("/%2e%2e/%2e%2e/escape.txt"),
          a.id + QStringLiteral("/a%00b"), QStringLiteral("%2Fetc%2Fpasswd"), a.id + QStringLiteral("/a%C3%A7.txt")}) {
        const Reply r = as(a, "POST", base + bad, "x", text);
        EXPECT_EQ(r.status, 400) << bad.toStdString(); // refused by the HTTP layer or as InvalidKey
    }
    const QString stackDir = env("MW_STACK_DIR");
    if (!stackDir.isEmpty()) {
        EXPECT_FALSE(QFile::exists(stackDir + "/server/escape.txt"));
        EXPECT_FALSE(QFile::exists(stackDir + "/server/storage/escape.txt"));
    }

    const Reply png =
        as(a, "POST", "/storage/v1/object/zz-rest-pub/" + a.id + "/p.png", "\x89PNG", {{"Content-Type", "image/png"}});
    EXPECT_EQ(png.status, 200) << png.body.constData();
    EXPECT_EQ(call("GET", "/storage/v1/object/public/zz-rest-pub/" + a.id + "/p.png", {}, {}, QString()).body,
              "\x89PNG");
    EXPECT_EQ(call("GET", "/storage/v1/object/public/zz-rest-test/" + key, {}, {}, QString()).status, 400);
    EXPECT_EQ(as(a, "POST", "/storage/v1/object/zz-rest-pub/" + a.id + "/p.txt", "x", text).statusCode(),
              QStringLiteral("415"));

    const Reply removed = as(a, "DELETE", "/storage/v1/object/zz-rest-test",
                             "{\"prefixes\":[\"" + key.toUtf8() + "\",\"" + a.id.toUtf8() + "/missing\"]}");
    ASSERT_EQ(removed.status, 200) << removed.body.constData();
    ASSERT_EQ(removed.json().toArray().size(), 1);
    EXPECT_EQ(removed.json().toArray()[0].toObject().value("name").toString(), key);
    EXPECT_EQ(as(a, "GET", base + key).statusCode(), QStringLiteral("404"));
    EXPECT_EQ(call("GET", "/storage/v1" + url, {}, {}, QString()).statusCode(), QStringLiteral("404"));
    if (!stackDir.isEmpty())
        EXPECT_TRUE(QDir(stackDir + "/server/storage/zz-rest-test/" + a.id)
                        .entryList({QStringLiteral("f.txt#*")}, QDir::Files)
                        .isEmpty());
}

int main(int argc, char **argv)
{
    // Has to exist before any test runs, because the network requests and event loops in the tests
    // depend on it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
