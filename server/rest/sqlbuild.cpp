#include "rest/sqlbuild.h"
#include "rest/resterror.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace mws::rest {

QByteArray Sql::bind(const QString &value) { return bind(value.toUtf8()); }
// Appends first and numbers afterwards, so the first value is $1. The placeholder may be repeated
// in the text without binding again, as buildRead does with its where clause.
QByteArray Sql::bind(const QByteArray &value)
{
    params.append(value);
    return '$' + QByteArray::number(params.size());
}

namespace {

// What a statement reads from: a table, or the rows a function returns.
struct Source {
    QString name; // for messages
    QStringList columns;
};

Source sourceOf(const Table &t)
{
    Source s{t.name, {}};
    for (const Column &c : t.columns)
        s.columns << c.name;
    return s;
}

QByteArray qualified(const QString &name) { return QByteArrayLiteral("public.") + quoteIdent(name); }

// The gate for column names in select, filters and order: the name must match a source column
// exactly, case included, or the request ends here with a 400 before any SQL is sent.
QByteArray colRef(const Source &src, const QString &name)
{
    if (!src.columns.contains(name))
        throw RestError(400, "42703", QStringLiteral("column %1.%2 does not exist").arg(src.name, name));
    return QByteArrayLiteral("_r.") + quoteIdent(name);
}

QByteArray filterSql(const Source &src, const Filter &f, Sql &sql)
{
    QByteArray e;
    if (f.kind != Filter::Leaf) {
        QList<QByteArray> parts;
        for (const Filter &c : f.children)
            parts << filterSql(src, c, sql);
        e = '(' + parts.join(f.kind == Filter::And ? " and " : " or ") + ')';
    } else {
        const QByteArray col = colRef(src, f.column);
        const QString &op = f.op;
        if (op == u"is") {
            static const QHash<QString, QByteArray> kw = {{QStringLiteral("null"), "is null"},
                                                          {QStringLiteral("not_null"), "is not null"},
                                                          {QStringLiteral("true"), "is true"},
                                                          {QStringLiteral("false"), "is false"},
                                                          {QStringLiteral("unknown"), "is unknown"}};
            e = col + ' ' + kw.value(f.value);
        } else if (op == u"in") {
            e = col + " = any(" + sql.bind(arrayLiteral(f.list)) + ')';
        } else {
            static const QHash<QString, QByteArray> ops = {
                {QStringLiteral("eq"), "="},      {QStringLiteral("neq"), "<>"},      {QStringLiteral("lt"), "<"},
                {QStringLiteral("lte"), "<="},    {QStringLiteral("gt"), ">"},        {QStringLiteral("gte"), ">="},
                {QStringLiteral("like"), "like"}, {QStringLiteral("ilike"), "ilike"}, {QStringLiteral("match"), "~"},
                {QStringLiteral("imatch"), "~*"}, {QStringLiteral("cs"), "@>"},       {QStringLiteral("cd"), "<@"},
                {QStringLiteral("ov"), "&&"}};
            QString v = f.value;
            if (op == u"like" || op == u"ilike")
                v.replace(u'*', u'%');
            e = col + ' ' + ops.value(op) + ' ' + sql.bind(v);
        }
    }
    return f.negate ? "not " + e : e;
}

QByteArray whereSql(const Source &src, const QList<Filter> &filters, Sql &sql)
{
    if (filters.isEmpty())
        return {};
    QList<QByteArray> parts;
    for (const Filter &f : filters)
        parts << filterSql(src, f, sql);
    return " where " + parts.join(" and ");
}

QByteArray selectSql(const Source &src, const QList<SelectItem> &items)
{
    if (items.isEmpty())
        return "_r.*";
    QList<QByteArray> parts;
    for (const SelectItem &s : items) {
        if (s.column == u"*") {
            parts << "_r.*";
            continue;
        }
        QByteArray p = colRef(src, s.column);
        if (!s.alias.isEmpty())
            p += " as " + quoteIdent(s.alias);
        parts << p;
    }
    return parts.join(", ");
}

QByteArray orderSql(const Source &src, const QList<OrderTerm> &order)
{
    if (order.isEmpty())
        return {};
    QList<QByteArray> parts;
    for (const OrderTerm &t : order) {
        QByteArray p = colRef(src, t.column) + (t.desc ? " desc" : " asc");
        if (t.nulls == OrderTerm::First)
            p += " nulls first";
        if (t.nulls == OrderTerm::Last)
            p += " nulls last";
        parts << p;
    }
    return " order by " + parts.join(", ");
}

QByteArray pageSql(const Plan &plan, qint64 maxRows, Sql &sql)
{
    QByteArray out;
    std::optional<qint64> limit = plan.limit;
    if (maxRows > 0)
        limit = limit ? qMin(*limit, maxRows) : maxRows;
    if (limit)
        out += " limit " + sql.bind(QByteArray::number(*limit));
    if (plan.offset && *plan.offset > 0)
        out += " offset " + sql.bind(QByteArray::number(*plan.offset));
    return out;
}

// One row: the rows of `inner` (aliased _t) as a JSON array, their count, and the single row.
QByteArray aggregate(const QByteArray &inner, const QByteArray &value = "_t", const QByteArray &extra = {})
{
    // json_agg over no rows gives null, hence the coalesce to an empty array. The third column is
    // null unless exactly one row came back. A non-empty extra must bring its own leading comma.
    return "select coalesce(json_agg(" + value + "), '[]')::text, count(*), case when count(*) = 1 then (json_agg("
           + value + ") -> 0)::text end" + extra + " from (" + inner + ") _t";
}

// Returns only the columns the answer shows, so a write needs no read right on the others.
QByteArray representation(const QByteArray &dml, const Source &src, const Plan &plan)
{
    const QByteArray sel = selectSql(src, plan.select); // checks the names
    QByteArray returning = "_r.*";
    const bool star =
        plan.select.isEmpty()
        || std::any_of(plan.select.begin(), plan.select.end(), [](const SelectItem &s) { return s.column == u"*"; });
    if (!star) {
        QList<QByteArray> cols;
        for (const SelectItem &s : plan.select) {
            const QByteArray c = colRef(src, s.column);
            if (!cols.contains(c))
                cols << c;
        }
        returning = cols.join(", ");
    }
    return "with _w as (" + dml + " returning " + returning + ") " + aggregate("select " + sel + " from _w _r");
}

} // namespace

QByteArray arrayLiteral(const QStringList &values)
{
    QByteArray out = "{";
    for (int i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        QByteArray v = values.at(i).toUtf8();
        v.replace('\\', "\\\\");
        v.replace('"', "\\\"");
        out += '"' + v + '"';
    }
    return out + '}';
}

Sql buildRead(const Table &t, const Plan &plan, bool countExact, qint64 maxRows)
{
    Sql sql;
    const Source src = sourceOf(t);
    const QByteArray sel = selectSql(src, plan.select);
    const QByteArray where = whereSql(src, plan.filters, sql);
    const QByteArray order = orderSql(src, plan.order);
    const QByteArray page = pageSql(plan, maxRows, sql);
    const QByteArray from = " from " + qualified(t.name) + " _r";
    const QByteArray total =
        countExact ? ", (select count(*) from " + qualified(t.name) + " _r" + where + ")" : QByteArray();
    sql.text = aggregate("select " + sel + from + where + order + page, "_t", total);
    return sql;
}

Sql buildInsert(const Table &t, const Plan &plan, const QByteArray &bodyArray, const QStringList &columns,
                const Prefer &prefer, bool wantRows)
{
    Sql sql;
    const Source src = sourceOf(t);
    QByteArray dml;
    if (columns.isEmpty()) {
        dml = "insert into " + qualified(t.name) + " as _r default values";
    } else {
        QList<QByteArray> cols, vals;
        for (const QString &c : columns) {
            cols << quoteIdent(c);
            vals << "_j." + quoteIdent(c);
        }
        dml = "insert into " + qualified(t.name) + " as _r (" + cols.join(", ") + ") select " + vals.join(", ")
              + " from json_populate_recordset(null::" + qualified(t.name) + ", " + sql.bind(bodyArray) + "::json) _j";
        if (prefer.resolution != Prefer::NoResolution) {
            const QStringList target = plan.onConflict.isEmpty() ? t.primaryKey : plan.onConflict;
            if (target.isEmpty())
                throw RestError(
                    400, "PGRST100", QStringLiteral("failed to parse on_conflict ()"),
                    QStringLiteral("the table has no primary key; name the conflict columns with on_conflict"));
            QList<QByteArray> tq;
            for (const QString &c : target) {
                colRef(src, c);
                tq << quoteIdent(c);
            }
            QList<QByteArray> sets;
            for (const QString &c : columns)
                if (!target.contains(c))
                    sets << quoteIdent(c) + " = excluded." + quoteIdent(c);
            dml += " on conflict (" + tq.join(", ") + ")";
            dml += prefer.resolution == Prefer::IgnoreDuplicates || sets.isEmpty()
                       ? QByteArray(" do nothing")
                       : " do update set " + sets.join(", ");
        }
    }
    sql.text = wantRows ? representation(dml, src, plan) : dml;
    return sql;
}

Sql buildUpdate(const Table &t, const Plan &plan, const QByteArray &bodyObject, const QStringList &columns,
                bool wantRows)
{
    Sql sql;
    const Source src = sourceOf(t);
    QList<QByteArray> sets;
    for (const QString &c : columns)
        sets << quoteIdent(c) + " = _b." + quoteIdent(c);
    const QByteArray body = sql.bind(bodyObject);
    const QByteArray dml = "update " + qualified(t.name) + " as _r set " + sets.join(", ")
                           + " from json_populate_record(null::" + qualified(t.name) + ", " + body + "::json) _b"
                           + whereSql(src, plan.filters, sql);
    sql.text = wantRows ? representation(dml, src, plan) : dml;
    return sql;
}

Sql buildDelete(const Table &t, const Plan &plan, bool wantRows)
{
    Sql sql;
    const Source src = sourceOf(t);
    const QByteArray dml = "delete from " + qualified(t.name) + " as _r" + whereSql(src, plan.filters, sql);
    // Without wantRows the bare statement yields no result row, only the command status with its
    // row count.
    sql.text = wantRows ? representation(dml, src, plan) : dml;
    return sql;
}

Sql buildCall(const Function &f, const Plan &plan, const QByteArray &args, const QStringList &argKeys,
              bool singleUnnamedJson, qint64 maxRows)
{
    Sql sql;
    QByteArray from;
    QByteArray call = qualified(f.name) + '(';
    if (singleUnnamedJson) {
        call += sql.bind(args) + "::" + f.args.first().type.toUtf8();
    } else if (!argKeys.isEmpty()) {
        QList<QByteArray> defs, named;
        for (const FuncArg &a : f.args) {
            if (!argKeys.contains(a.name))
                continue;
            defs << quoteIdent(a.name) + ' ' + a.type.toUtf8();
            named << quoteIdent(a.name) + " := _a." + quoteIdent(a.name);
        }
        from = "json_to_record(" + sql.bind(args) + "::json) as _a(" + defs.join(", ") + ')';
        call += named.join(", ");
    }
    call += ')';

    const bool shaped = !plan.select.isEmpty() || !plan.filters.isEmpty() || !plan.order.isEmpty();
    switch (f.result) {
    case Function::Void:
    case Function::Scalar:
        if (shaped)
            throw RestError(400, "PGRST100", QStringLiteral("failed to parse select (%1)").arg(f.name),
                            QStringLiteral("a function that returns one value takes no select, filters or order"));
        sql.text = (f.result == Function::Void ? "select " + call : "select to_json(" + call + ")::text")
                   + (from.isEmpty() ? QByteArray() : " from " + from);
        return sql;
    case Function::SetScalar: {
        if (shaped)
            throw RestError(
                400, "PGRST100", QStringLiteral("failed to parse select (%1)").arg(f.name),
                QStringLiteral("a function that returns a set of values takes no select, filters or order"));
        const QByteArray src = (from.isEmpty() ? QByteArray() : from + " cross join lateral ") + call + " as _r(_v)";
        sql.text = aggregate("select _r._v from " + src + pageSql(plan, maxRows, sql), "_t._v");
        return sql;
    }
    case Function::SetComposite: {
        const Source s{f.name, f.outColumns};
        const QByteArray sel = selectSql(s, plan.select);
        const QByteArray src = (from.isEmpty() ? QByteArray() : from + " cross join lateral ") + call + " _r";
        const QByteArray where = whereSql(s, plan.filters, sql);
        const QByteArray order = orderSql(s, plan.order);
        sql.text = aggregate("select " + sel + " from " + src + where + order + pageSql(plan, maxRows, sql));
        return sql;
    }
    }
    return sql;
}

QStringList bodyKeys(const QByteArray &json, bool allowArray, QByteArray *asArray)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || doc.isNull())
        throw RestError(400, "PGRST102", QStringLiteral("Empty or invalid json"));
    QStringList keys;
    if (doc.isObject()) {
        keys = doc.object().keys();
        if (asArray)
            *asArray = '[' + json + ']';
        return keys;
    }
    if (!allowArray)
        throw RestError(400, "PGRST102", QStringLiteral("Empty or invalid json"),
                        QStringLiteral("expected a JSON object"));
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            throw RestError(400, "PGRST102", QStringLiteral("All object keys must match"),
                            QStringLiteral("every element of the array must be an object"));
        for (const QString &k : v.toObject().keys())
            if (!keys.contains(k))
                keys << k;
    }
    if (asArray)
        *asArray = json;
    return keys;
}

const Function &resolveFunction(const Catalog &cat, const QString &name, const QStringList &keys,
                                bool *singleUnnamedJson)
{
    *singleUnnamedJson = false;
    const QList<Function> overloads = cat.functions.value(name);
    const auto list = cat.functions.constFind(name);
    QList<const Function *> named, single;
    if (list != cat.functions.constEnd()) {
        for (const Function &f : *list) {
            bool ok = true;
            for (const QString &k : keys)
                if (!std::any_of(f.args.begin(), f.args.end(),
                                 [&](const FuncArg &a) { return !a.name.isEmpty() && a.name == k; }))
                    ok = false;
            for (const FuncArg &a : f.args)
                if (!a.hasDefault && !keys.contains(a.name))
                    ok = false;
            if (ok)
                named << &f;
            if (f.args.size() == 1 && f.args.first().name.isEmpty()
                && (f.args.first().type == u"json" || f.args.first().type == u"jsonb"))
                single << &f;
        }
    }
    QList<const Function *> found = named.isEmpty() ? single : named;
    if (found.size() == 1) {
        *singleUnnamedJson = named.isEmpty();
        return *found.first();
    }
    const QString qname = cat.schema + u'.' + name;
    if (found.size() > 1) {
        QStringList sigs;
        for (const Function *f : found) {
            QStringList a;
            for (const FuncArg &x : f->args)
                a << x.name + QStringLiteral(" => ") + x.type;
            sigs << cat.schema + u'.' + f->name + u'(' + a.join(QStringLiteral(", ")) + u')';
        }
        throw RestError(300, "PGRST203",
                        QStringLiteral("Could not choose the best candidate function between: %1")
                            .arg(sigs.join(QStringLiteral(", "))),
                        QJsonValue::Null,
                        QStringLiteral("Try renaming the parameters or the function itself in the database so function "
                                       "overloading can be resolved"));
    }
    QStringList sorted = keys;
    sorted.sort();
    const QString params = sorted.join(QStringLiteral(", "));
    const QString message =
        sorted.isEmpty()
            ? QStringLiteral("Could not find the function %1 without parameters in the schema cache").arg(qname)
            : QStringLiteral("Could not find the function %1(%2) in the schema cache").arg(qname, params);
    const QString details =
        sorted.isEmpty() ? QStringLiteral("Searched for the function %1 without parameters or with a single unnamed "
                                          "json/jsonb parameter, but no matches were found in the schema cache.")
                               .arg(qname)
                         : QStringLiteral("Searched for the function %1 with parameters %2 or with a single unnamed "
                                          "json/jsonb parameter, but no matches were found in the schema cache.")
                               .arg(qname, params);
    QJsonValue hint = QJsonValue::Null;
    if (!overloads.isEmpty())
        hint = QStringLiteral("Perhaps you meant to call the function %1.%2")
                   .arg(cat.schema, overloads.first().signature());
    else if (const QString c = cat.closestFunction(name); !c.isEmpty())
        hint = QStringLiteral("Perhaps you meant to call the function %1.%2").arg(cat.schema, c);
    throw RestError(404, "PGRST202", message, details, hint);
}

} // namespace mws::rest
