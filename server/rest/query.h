#pragma once
// PostgREST query-string grammar -> a plan of plain values. Pure: no catalog, no SQL.
// Identifiers are kept as text here; the SQL builder checks each against the catalog.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace mws::rest {

struct Filter {
    enum Kind { Leaf, And, Or };
    Kind kind = Leaf;
    bool negate = false;
    // Leaf
    QString column;
    QString op; // eq neq lt lte gt gte like ilike match imatch is in cs cd ov
    QString value; // raw operand (for "is": null, not_null, true, false, unknown)
    QStringList list; // operands of "in"
    // And / Or
    QList<Filter> children;
};

struct OrderTerm {
    QString column;
    bool desc = false;
    enum Nulls { Default, First, Last } nulls = Default;
};

struct SelectItem {
    QString column; // "*" for all columns
    QString alias; // empty: the column's own name
};

struct Plan {
    QList<SelectItem> select; // empty means "*"
    QList<Filter> filters; // and-ed together
    QList<OrderTerm> order;
    std::optional<qint64> limit, offset;
    QStringList onConflict; // on_conflict=a,b
    QStringList columns; // columns="a","b" for inserts
    QList<QPair<QString, QString>> rest; // parameters that are neither reserved nor filters (rpc GET args)
};

// Which query keys are taken as filters: all non-reserved keys (table requests), or
// only those not in argNames (GET rpc, where the others are the function's arguments).
// Throws RestError (PGRST100, 400) on malformed input.
Plan parseQuery(const QList<QPair<QString, QString>> &query, const QStringList *argNames = nullptr);

// Pieces, exposed for tests.
QList<SelectItem> parseSelect(const QString &text);
Filter parseFilter(const QString &column, const QString &text);
QList<Filter> parseLogic(const QString &text); // "(a.eq.1,b.gt.2)" -> children
QList<OrderTerm> parseOrder(const QString &text);
QStringList parseInList(const QString &text); // "(a,\"b,c\")"

// Prefer header: "return=representation, count=exact" etc.
struct Prefer {
    enum Return { ReturnDefault, Minimal, Representation, HeadersOnly } ret = ReturnDefault;
    bool countExact = false;
    enum Resolution { NoResolution, MergeDuplicates, IgnoreDuplicates } resolution = NoResolution;
    bool missingDefault = false;
    bool txRollback = false;
    QStringList applied; // the preferences honoured, for Preference-Applied
};
Prefer parsePrefer(const QByteArray &header);

// "Range: 0-9" -> offset 0, limit 10. False when absent or not items.
bool parseRange(const QByteArray &header, qint64 *offset, std::optional<qint64> *limit);

} // namespace mws::rest
