// The PostgREST grammar and the SQL built from it: what is accepted, what is refused, and that
// request text reaches the statement only as bound parameters.
#include <gtest/gtest.h>

#include "rest/catalog.h"
#include "rest/query.h"
#include "rest/resterror.h"
#include "rest/sqlbuild.h"

using namespace mws::rest;

namespace {

QList<QPair<QString, QString>> q(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    QList<QPair<QString, QString>> out;
    for (const auto &[k, v] : kv)
        out << qMakePair(QString::fromUtf8(k), QString::fromUtf8(v));
    return out;
}

// Turns a refusal into a value the tables can compare: the code of the RestError, or "ok" when f
// returns. An exception of another type is not caught here and fails the test.
QByteArray codeOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const RestError &e) {
        return e.code;
    }
    return "ok";
}

// The functions differ in how their arguments resolve. send_message has four arguments and one
// default, my_rows one input and two table columns told apart by argmodes, and takes_json a single
// unnamed jsonb argument. Tests hold references to entries of the catalog, so it must stay in a
// local that outlives them.
Catalog sampleCatalog()
{
    return parseCatalog(R"({"tables":[{"name":"messages","pkey":["id"],"columns":[
        {"name":"id","type":"uuid","generated":false},{"name":"body","type":"text","generated":false},
        {"name":"created_at","type":"timestamp with time zone","generated":false},
        {"name":"conversation_id","type":"uuid","generated":false}]}],
      "functions":[
        {"name":"send_message","argnames":["p_id","p_conversation","p_body","p_reply_to"],"argmodes":null,
         "argtypes":["uuid","uuid","text","uuid"],"ndefaults":1,"retset":false,"rettype":"uuid","typtype":"b","retcols":null,"volatile":true},
        {"name":"my_rows","argnames":["p_n","i","sq"],"argmodes":["i","t","t"],"argtypes":["integer","integer","integer"],
         "ndefaults":0,"retset":true,"rettype":"record","typtype":"p","retcols":null,"volatile":false},
        {"name":"nothing","argnames":null,"argmodes":null,"argtypes":[],"ndefaults":0,"retset":false,"rettype":"void",
         "typtype":"p","retcols":null,"volatile":true},
        {"name":"takes_json","argnames":null,"argmodes":null,"argtypes":["jsonb"],"ndefaults":0,"retset":false,
         "rettype":"jsonb","typtype":"b","retcols":null,"volatile":true}]})");
}

} // namespace

TEST(RestGrammar, Filters)
{
    struct Case {
        const char *value;
        QByteArray code;
        const char *op;
        bool negate;
        int listSize;
    };
    const Case cases[] = {
        {"eq.42", "ok", "eq", false, 0},
        {"neq.a.b", "ok", "neq", false, 0}, // the value keeps its dots
        {"lt.2024-05-01T12:30:00.123Z", "ok", "lt", false, 0},
        {"gte.", "ok", "gte", false, 0}, // empty operand is a value
        {"in.(1,2,\"a,b\")", "ok", "in", false, 3},
        {"in.()", "ok", "in", false, 0},
        {"not.in.(x)", "ok", "in", true, 1},
        {"is.NULL", "ok", "is", false, 0},
        {"not.is.true", "ok", "is", true, 0},
        {"like.*abc*", "ok", "like", false, 0},
        {"is.maybe", "PGRST100", "", false, 0},
        {"in.1,2", "PGRST100", "", false, 0},
        {"in.(\"open", "PGRST100", "", false, 0},
        {"equals.1", "PGRST100", "", false, 0},
        {"eq", "PGRST100", "", false, 0},
        {"1; drop table messages", "PGRST100", "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Filter f;
        EXPECT_EQ(codeOf([&] { f = parseFilter(QStringLiteral("col"), QString::fromUtf8(c.value)); }), c.code);
        if (c.code != "ok")
            continue;
        EXPECT_EQ(f.op, QString::fromUtf8(c.op));
        EXPECT_EQ(f.negate, c.negate);
        EXPECT_EQ(f.list.size(), c.listSize);
    }
    EXPECT_EQ(parseFilter(QStringLiteral("c"), QStringLiteral("in.(1,\"a,b\",\"q\\\"x\")")).list,
              (QStringList{QStringLiteral("1"), QStringLiteral("a,b"), QStringLiteral("q\"x")}));
    EXPECT_EQ(parseFilter(QStringLiteral("c"), QStringLiteral("is.NULL")).value, QStringLiteral("null"));
}

TEST(RestGrammar, SelectOrderAndPaging)
{
    struct Case {
        const char *key, *value;
        QByteArray code;
    };
    const Case cases[] = {
        {"select", "id,body,created_at", "ok"},
        {"select", "*", "ok"},
        {"select", "msg:body,*", "ok"},
        {"select", "\"odd name\"", "ok"},
        {"select", "id::text", "PGRST100"}, // casts would put request text into SQL
        {"select", "sender:profiles(*)", "PGRST200"}, // embedding is not served
        {"select", "id,,body", "PGRST100"},
        {"select", "body->>x", "PGRST100"},
        {"select", "id from messages; --", "PGRST100"},
        {"order", "created_at.desc.nullslast,id", "ok"},
        {"order", "id.asc.nullsfirst", "ok"},
        {"order", "id.sideways", "PGRST100"},
        {"order", "id.asc.desc", "PGRST100"},
        {"order", "id;drop", "ok"}, // a name; the catalog refuses it later
        {"limit", "50", "ok"},
        {"limit", "-1", "PGRST100"},
        {"limit", "1e3", "PGRST100"},
        {"offset", "10 ", "PGRST100"},
        {"or", "(a.eq.1,and(b.gt.2,c.is.null))", "ok"},
        {"or", "(a.eq.\"x,y\",b.not.in.(1,2))", "ok"},
        {"or", "(a.eq.x'); drop table t; --)", "PGRST100"}, // unquoted parentheses
        {"or", "a.eq.1", "PGRST100"},
        {"or", "()", "PGRST100"},
        {"or", "(a.eq.1", "PGRST100"},
        {"and", "(xor(a.eq.1))", "PGRST100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(codeOf([&] { parseQuery(q({{c.key, c.value}})); }), c.code);
    }
    const Plan p = parseQuery(q({{"select", "a:id,body"},
                                 {"order", "created_at.desc.nullslast,id"},
                                 {"limit", "50"},
                                 {"offset", "5"},
                                 {"apikey", "k"}}));
    ASSERT_EQ(p.select.size(), 2);
    EXPECT_EQ(p.select[0].alias, QStringLiteral("a"));
    EXPECT_EQ(p.select[0].column, QStringLiteral("id"));
    ASSERT_EQ(p.order.size(), 2);
    EXPECT_TRUE(p.order[0].desc);
    EXPECT_EQ(p.order[0].nulls, OrderTerm::Last);
    EXPECT_EQ(p.limit.value_or(-1), 50);
    EXPECT_EQ(p.offset.value_or(-1), 5);
    EXPECT_TRUE(p.filters.isEmpty()); // the key parameter is not a filter
    const Plan logic = parseQuery(q({{"or", "(a.eq.\"x,y\",and(b.gt.2,c.is.null))"}}));
    ASSERT_EQ(logic.filters.size(), 1);
    EXPECT_EQ(logic.filters[0].kind, Filter::Or);
    EXPECT_EQ(logic.filters[0].children[0].value, QStringLiteral("x,y"));
    EXPECT_EQ(logic.filters[0].children[1].kind, Filter::And);
}

TEST(RestGrammar, PreferAndRange)
{
    // Blanks after the commas are skipped. Four preferences go in and three end up in applied, as
    // the unknown bogus=1 is passed over without an error.
    const Prefer p = parsePrefer("count=exact, return=representation,resolution=merge-duplicates, bogus=1");
    EXPECT_TRUE(p.countExact);
    EXPECT_EQ(p.ret, Prefer::Representation);
    EXPECT_EQ(p.resolution, Prefer::MergeDuplicates);
    EXPECT_EQ(p.applied.size(), 3);
    qint64 off = -1;
    std::optional<qint64> lim;
    EXPECT_TRUE(parseRange("0-9", &off, &lim));
    EXPECT_EQ(off, 0);
    // Both ends of the range are included, so 0-9 means offset 0 and 9 - 0 + 1 = 10 rows.
    EXPECT_EQ(lim.value_or(-1), 10);
    EXPECT_FALSE(parseRange("9-1", &off, &lim));
    EXPECT_FALSE(parseRange("bytes=0-1; drop", &off, &lim));
}

// Every request value is a parameter; names come only from the catalog.
TEST(RestSql, ValuesAreBoundNamesAreChecked)
{
    const Catalog cat = sampleCatalog();
    const Table &t = *cat.table(QStringLiteral("messages"));
    const QString evil = QStringLiteral("x'); delete from messages; --");
    struct Case {
        QList<QPair<QString, QString>> query;
        QByteArray code;
        int params;
    };
    const QList<Case> cases = {
        {q({{"select", "id,body"}, {"body", "eq.x'); delete from messages; --"}}), "ok", 2}, // value + max rows
        {q({{"conversation_id", "in.(a,\"b,c\")"}, {"order", "created_at.desc.nullslast"}, {"limit", "50"}}), "ok", 2},
        {q({{"or", "(body.eq.\"x'); delete from messages; --\",body.is.null)"}}), "ok", 2},
        {q({{"select", "nope"}}), "42703", 0},
        {q({{"select", "\"body; drop table messages; --\""}}), "42703", 0},
        {q({{"id;drop", "eq.1"}}), "42703", 0},
        {q({{"order", "nope.desc"}}), "42703", 0},
        {q({{"or", "(nope.eq.1)"}}), "42703", 0},
    };
    for (const Case &c : cases) {
        Sql sql;
        const QByteArray code = codeOf([&] { sql = buildRead(t, parseQuery(c.query), false, 1000); });
        EXPECT_EQ(code, c.code);
        if (code != "ok")
            continue;
        EXPECT_EQ(sql.params.size(), c.params);
        EXPECT_FALSE(sql.text.contains("delete")) << sql.text.constData();
        EXPECT_FALSE(sql.text.contains("'x")) << sql.text.constData();
    }
    const Sql in = buildRead(t, parseQuery(q({{"conversation_id", "in.(a,\"b,c\",\"q\\\"x\")"}})), false, 0);
    ASSERT_EQ(in.params.size(), 1);
    EXPECT_EQ(*in.params[0], QByteArray("{\"a\",\"b,c\",\"q\\\"x\"}"));
    EXPECT_TRUE(in.text.contains("_r.\"conversation_id\" = any($1)"));
    const Sql counted = buildRead(t, parseQuery(q({{"body", "eq.x"}, {"limit", "5"}})), true, 1000);
    EXPECT_EQ(counted.params.size(), 2); // the count reuses the filter's parameter
    EXPECT_TRUE(counted.text.contains("(select count(*) from public.\"messages\" _r where _r.\"body\" = $1)"));
}

TEST(RestSql, WritesAndCalls)
{
    const Catalog cat = sampleCatalog();
    const Table &t = *cat.table(QStringLiteral("messages"));
    QByteArray arr;
    EXPECT_EQ(bodyKeys(R"([{"body":"a"},{"id":"x","body":"b"}])", true, &arr), (QStringList{"body", "id"}));
    EXPECT_EQ(codeOf([] { bodyKeys("{\"body\":", true, nullptr); }), "PGRST102");
    EXPECT_EQ(codeOf([] { bodyKeys("[1,2]", true, nullptr); }), "PGRST102");
    EXPECT_EQ(codeOf([] { bodyKeys("[{}]", false, nullptr); }), "PGRST102");
    const Sql ins = buildInsert(t, {}, R"([{"body":"x'); drop"}])", {QStringLiteral("body")}, {}, true);
    EXPECT_EQ(ins.params.size(), 1);
    EXPECT_FALSE(ins.text.contains("drop"));
    EXPECT_TRUE(ins.text.startsWith("with _w as (insert into public.\"messages\""));
    Prefer upsert;
    upsert.resolution = Prefer::MergeDuplicates;
    EXPECT_TRUE(buildInsert(t, {}, "[]", {QStringLiteral("id"), QStringLiteral("body")}, upsert, false)
                    .text.contains("on conflict (\"id\") do update set \"body\" = excluded.\"body\""));
    const Sql upd = buildUpdate(t, parseQuery(q({{"id", "eq.7"}})), R"({"body":"y"})", {QStringLiteral("body")}, false);
    EXPECT_EQ(upd.params.size(), 2);
    EXPECT_TRUE(upd.text.contains("where _r.\"id\" = $2"));

    bool single = false;
    const Function &send =
        resolveFunction(cat, QStringLiteral("send_message"),
                        {QStringLiteral("p_id"), QStringLiteral("p_conversation"), QStringLiteral("p_body")}, &single);
    EXPECT_FALSE(single);
    const Sql call =
        buildCall(send, {}, R"({"p_id":"1","p_conversation":"2","p_body":"'; drop"})",
                  {QStringLiteral("p_id"), QStringLiteral("p_conversation"), QStringLiteral("p_body")}, false, 1000);
    EXPECT_FALSE(call.text.contains("drop"));
    EXPECT_TRUE(call.text.contains("json_to_record($1::json)"));
    EXPECT_FALSE(call.text.contains("p_reply_to")); // left to its default
    EXPECT_EQ(&resolveFunction(cat, QStringLiteral("takes_json"), {QStringLiteral("anything")}, &single),
              &cat.functions[QStringLiteral("takes_json")][0]);
    EXPECT_TRUE(single);
    EXPECT_EQ(resolveFunction(cat, QStringLiteral("nothing"), {}, &single).result, Function::Void);
    const Function &rows = resolveFunction(cat, QStringLiteral("my_rows"), {QStringLiteral("p_n")}, &single);
    EXPECT_EQ(rows.outColumns, (QStringList{"i", "sq"}));
    EXPECT_EQ(codeOf([&] {
                  buildCall(rows, parseQuery(q({{"nope", "eq.1"}})), "{}", {QStringLiteral("p_n")}, false, 0);
              }),
              "42703");

    try {
        resolveFunction(cat, QStringLiteral("send_mesage"),
                        {QStringLiteral("p_conversation"), QStringLiteral("p_body")}, &single);
        FAIL() << "resolved a missing function";
    } catch (const RestError &e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.code, "PGRST202");
        EXPECT_EQ(e.message,
                  QStringLiteral(
                      "Could not find the function public.send_mesage(p_body, p_conversation) in the schema cache"));
        EXPECT_EQ(e.hint.toString(), QStringLiteral("Perhaps you meant to call the function public.send_message"));
    }
    try { // a required argument missing
        resolveFunction(cat, QStringLiteral("send_message"), {QStringLiteral("p_body")}, &single);
        FAIL();
    } catch (const RestError &e) {
        EXPECT_EQ(e.code, "PGRST202");
    }
    try {
        resolveFunction(cat, QStringLiteral("zzz_unrelated"), {}, &single);
        FAIL();
    } catch (const RestError &e) {
        EXPECT_EQ(
            e.message,
            QStringLiteral("Could not find the function public.zzz_unrelated without parameters in the schema cache"));
        EXPECT_TRUE(e.hint.isNull());
    }
}

TEST(RestErrors, StatusOfSqlState)
{
    struct Case {
        const char *state;
        bool anon;
        int status;
    };
    const Case cases[] = {{"P0001", false, 400}, {"42501", true, 401},  {"42501", false, 403}, {"23505", false, 409},
                          {"23503", false, 409}, {"22P02", false, 400}, {"42883", false, 404}, {"25006", false, 405},
                          {"PT409", false, 409}, {"57014", false, 500}, {"08006", false, 503}, {"P0002", false, 500},
                          {"42P17", false, 500}, {"23514", false, 400}};
    for (const Case &c : cases)
        EXPECT_EQ(httpStatusForSqlState(c.state, "m", c.anon), c.status) << c.state;
}

// Random text in every position of the grammar: the parser and builder either produce a plan
// whose SQL carries no request text, or refuse with a RestError; nothing else escapes.
TEST(RestGrammar, RandomInputNeverEscapes)
{
    const Catalog cat = sampleCatalog();
    const Table &t = *cat.table(QStringLiteral("messages"));
    const QString alphabet = QStringLiteral("abdoy_.,:()\"\\*!-;' =%0123456789\u00e7");
    const QStringList keys = {QStringLiteral("select"),  QStringLiteral("order"),  QStringLiteral("or"),
                              QStringLiteral("and"),     QStringLiteral("limit"),  QStringLiteral("body"),
                              QStringLiteral("id"),      QStringLiteral("not.or"), QStringLiteral("on_conflict"),
                              QStringLiteral("columns"), QStringLiteral("zz")};
    quint32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        QString value;
        const int len = int(next() % 24);
        for (int j = 0; j < len; ++j)
            value += alphabet.at(int(next() % alphabet.size()));
        if (next() % 3 == 0)
            value.prepend(QStringLiteral("eq."));
        if (next() % 5 == 0)
            value = u'(' + value + u')';
        const QString key = keys.at(int(next() % keys.size()));
        try {
            const Sql sql = buildRead(t, parseQuery({qMakePair(key, value)}), true, 100);
            ++accepted;
            for (const auto &p : sql.params)
                ASSERT_TRUE(p.has_value());
            QByteArray text = sql.text;
            text.replace("'[]'", ""); // the builder's own literal
            ASSERT_FALSE(text.contains('\'')) << sql.text.constData();
            ASSERT_FALSE(text.contains(';')) << sql.text.constData();
        } catch (const RestError &e) {
            ASSERT_GE(e.status, 400);
        }
    }
    EXPECT_GT(accepted, 100);
}
