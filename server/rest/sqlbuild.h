#pragma once
// Plan + catalog -> one SQL statement with every request value bound as a parameter.
// Identifiers are taken only from the catalog (the request names a column; the catalog's
// spelling of it, quoted, goes into the text). Pure: no database access.

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

#include "rest/catalog.h"
#include "rest/query.h"

namespace mws::rest {

struct Sql {
    QByteArray text;
    QList<std::optional<QByteArray>> params;
    QByteArray bind(const QString &value);
    QByteArray bind(const QByteArray &value);
};

// Row-producing statements answer one row: (array json text, row count, the single row as
// json text when the count is 1) and, when counted, the total as a fourth column.
Sql buildRead(const Table &t, const Plan &plan, bool countExact, qint64 maxRows);
// body: a JSON array of objects; columns: the keys to insert (already checked).
Sql buildInsert(const Table &t, const Plan &plan, const QByteArray &bodyArray, const QStringList &columns,
                const Prefer &prefer, bool representation);
Sql buildUpdate(const Table &t, const Plan &plan, const QByteArray &bodyObject, const QStringList &columns,
                bool representation);
Sql buildDelete(const Table &t, const Plan &plan, bool representation);
// args: a JSON object of the named arguments given (keys in argKeys, already matched to f).
// A scalar function answers one row (json text); void answers any row; sets answer like reads.
Sql buildCall(const Function &f, const Plan &plan, const QByteArray &args, const QStringList &argKeys,
              bool singleUnnamedJson, qint64 maxRows);

// Keys of the body a write names: of the object, or the union over an array's objects.
// Throws RestError (PGRST102) when the body is not an object or an array of objects.
QStringList bodyKeys(const QByteArray &json, bool allowArray, QByteArray *asArray);

// Picks the overload of name whose argument names match the given keys.
// Throws RestError PGRST202 (404) / PGRST203 (300).
const Function &resolveFunction(const Catalog &cat, const QString &name, const QStringList &keys,
                                bool *singleUnnamedJson);

// PostgreSQL array literal of the values: {"a","b\"c"}.
QByteArray arrayLiteral(const QStringList &values);

} // namespace mws::rest
