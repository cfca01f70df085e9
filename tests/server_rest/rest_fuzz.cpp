// libFuzzer target: query strings through the PostgREST grammar and the SQL builder, bodies
// through the multipart parser and object names through the key check. A statement may carry
// request text only as parameters; anything else aborts.
#include <QByteArray>
#include <QString>

#include <cstdlib>

#include "rest/catalog.h"
#include "rest/query.h"
#include "rest/resterror.h"
#include "rest/sqlbuild.h"
#include "storage/objectkey.h"

using namespace mws;

// Parsed once, on the first call, and kept until the process ends. References to its tables and
// functions therefore stay valid from one input to the next.
static const rest::Catalog &catalog()
{
    static const rest::Catalog cat = rest::parseCatalog(R"({"tables":[{"name":"messages","pkey":["id"],"columns":[
        {"name":"id","type":"uuid","generated":false},{"name":"body","type":"text","generated":false},
        {"name":"created_at","type":"timestamp with time zone","generated":false}]}],
      "functions":[{"name":"f","argnames":["p_a","i"],"argmodes":["i","t"],"argtypes":["integer","integer"],
        "ndefaults":0,"retset":true,"rettype":"record","typtype":"p","retcols":null,"volatile":false}]})");
    return cat;
}

static void checkSql(const rest::Sql &sql)
{
    QByteArray text = sql.text;
    text.replace("'[]'", "");
    if (text.contains('\'') || text.contains(';') || text.contains("--"))
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = QString::fromUtf8(raw);
    QList<QPair<QString, QString>> query;
    for (const QString &part : text.split(u'&')) {
        const int eq = part.indexOf(u'=');
        query << qMakePair(eq < 0 ? part : part.left(eq), eq < 0 ? QString() : part.mid(eq + 1));
    }
    const rest::Table &t = *catalog().table(QStringLiteral("messages"));
    try {
        const rest::Plan plan = rest::parseQuery(query);
        checkSql(rest::buildRead(t, plan, true, 100));
        checkSql(rest::buildDelete(t, plan, true));
        checkSql(rest::buildUpdate(t, plan, raw, {QStringLiteral("body")}, true));
        bool single = false;
        const rest::Function &f =
            rest::resolveFunction(catalog(), QStringLiteral("f"), {QStringLiteral("p_a")}, &single);
        checkSql(rest::buildCall(f, plan, raw, {QStringLiteral("p_a")}, single, 100));
    } catch (const rest::RestError &) {
    }
    try {
        QByteArray arr;
        const QStringList keys = rest::bodyKeys(raw, true, &arr);
        Q_UNUSED(keys);
    } catch (const rest::RestError &) {
    }
    QList<storage::Part> parts;
    storage::parseMultipart(raw, "multipart/form-data; boundary=B", &parts);
    if (storage::validObjectKey(text)) {
        const QString file = storage::objectFile(QStringLiteral("/r"), QStringLiteral("b"), text, QStringLiteral("v"));
        if (!file.startsWith(QStringLiteral("/r/b/")))
            std::abort();
    }
    return 0;
}
