#include "rest/catalog.h"
#include "rest/resterror.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace mws::rest {

const Column *Table::column(const QString &n) const
{
    for (const Column &c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

QString Function::signature() const
{
    QStringList names;
    for (const FuncArg &a : args)
        names << a.name;
    return name + u'(' + names.join(QStringLiteral(", ")) + u')';
}

// Returns a pointer into the hash, or null for an unknown name; it must not be kept past a change
// to the catalog.
const Table *Catalog::table(const QString &n) const
{
    auto it = tables.constFind(n);
    return it == tables.constEnd() ? nullptr : &*it;
}

namespace {
template <typename Keys> QString closest(const Keys &keys, const QString &name)
{
    QString best;
    double score = 0;
    for (const QString &k : keys) {
        const double s = similarity(k, name);
        if (s > score) {
            score = s;
            best = k;
        }
    }
    return score >= 0.6 ? best : QString();
}
} // namespace

QString Catalog::closestTable(const QString &name) const { return closest(tables.keys(), name); }
QString Catalog::closestFunction(const QString &name) const { return closest(functions.keys(), name); }

QByteArray catalogQuery()
{
    // Functions returning trigger, event_trigger, internal and other pseudo types are not callable.
    return R"SQL(
select json_build_object(
  'tables', coalesce((
    select json_agg(json_build_object(
      'name', c.relname,
      'columns', (select coalesce(json_agg(json_build_object(
                     'name', a.attname, 'type', format_type(a.atttypid, a.atttypmod),
                     'generated', a.attgenerated <> '') order by a.attnum), '[]')
                  from pg_attribute a where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped),
      'pkey', (select coalesce(json_agg(a.attname order by k.ord), '[]')
               from pg_index i cross join lateral unnest(i.indkey) with ordinality k(attnum, ord)
               join pg_attribute a on a.attrelid = c.oid and a.attnum = k.attnum
               where i.indrelid = c.oid and i.indisprimary)))
    from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'f', 'p')), '[]'),
  'functions', coalesce((
    select json_agg(json_build_object(
      'name', p.proname,
      'argnames', p.proargnames,
      'argmodes', p.proargmodes,
      'argtypes', (select coalesce(json_agg(format_type(x, null) order by o), '[]')
                   from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) with ordinality u(x, o)),
      'ndefaults', p.pronargdefaults,
      'retset', p.proretset,
      'rettype', format_type(p.prorettype, null),
      'typtype', t.typtype,
      'retcols', case when t.typrelid <> 0 then
                   (select json_agg(a.attname order by a.attnum) from pg_attribute a
                    where a.attrelid = t.typrelid and a.attnum > 0 and not a.attisdropped) end,
      'volatile', p.provolatile = 'v',
      'timeout', (select substr(c, 19) from unnest(p.proconfig) c where c like 'statement\_timeout=%' limit 1)))
    from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
    where n.nspname = 'public' and p.prokind = 'f'
      and (t.typtype <> 'p' or t.typname in ('void', 'record'))), '[]'),
  'role_timeouts', (
    select json_object_agg(r.rolname, substr(c, 19))
    from pg_db_role_setting s join pg_roles r on r.oid = s.setrole cross join unnest(s.setconfig) c
    where s.setdatabase in (0, (select oid from pg_database where datname = current_database()))
      and r.rolname in ('anon', 'authenticated', 'service_role') and c like 'statement\_timeout=%')
)::text
)SQL";
}

Catalog parseCatalog(const QByteArray &json)
{
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    if (!doc.isObject())
        throw std::runtime_error("catalog document is not an object");
    Catalog cat;
    const QJsonObject root = doc.object();
    for (const QJsonValue &tv : root.value(QLatin1String("tables")).toArray()) {
        const QJsonObject to = tv.toObject();
        Table t;
        t.name = to.value(QLatin1String("name")).toString();
        for (const QJsonValue &cv : to.value(QLatin1String("columns")).toArray()) {
            const QJsonObject co = cv.toObject();
            t.columns << Column{co.value(QLatin1String("name")).toString(), co.value(QLatin1String("type")).toString(),
                                co.value(QLatin1String("generated")).toBool()};
        }
        for (const QJsonValue &k : to.value(QLatin1String("pkey")).toArray())
            t.primaryKey << k.toString();
        cat.tables.insert(t.name, t);
    }
    for (const QJsonValue &fv : root.value(QLatin1String("functions")).toArray()) {
        const QJsonObject fo = fv.toObject();
        Function f;
        f.name = fo.value(QLatin1String("name")).toString();
        const QJsonArray names = fo.value(QLatin1String("argnames")).toArray();
        const QJsonArray modes = fo.value(QLatin1String("argmodes")).toArray();
        const QJsonArray types = fo.value(QLatin1String("argtypes")).toArray();
        const int ndefaults = fo.value(QLatin1String("ndefaults")).toInt();
        QList<FuncArg> in;
        QStringList outs;
        for (int i = 0; i < types.size(); ++i) {
            const QString mode = modes.isEmpty() ? QStringLiteral("i") : modes.at(i).toString();
            const QString nm = i < names.size() ? names.at(i).toString() : QString();
            if (mode == u"i" || mode == u"b" || mode == u"v")
                in << FuncArg{nm, types.at(i).toString(), false};
            if (mode == u"o" || mode == u"b" || mode == u"t")
                outs << nm;
        }
        for (int i = qMax(0, int(in.size()) - ndefaults); i < in.size(); ++i)
            in[i].hasDefault = true;
        f.args = in;
        const QString rettype = fo.value(QLatin1String("rettype")).toString();
        f.returnType = rettype;
        const bool retset = fo.value(QLatin1String("retset")).toBool();
        const bool composite = fo.value(QLatin1String("typtype")).toString() == u"c" || rettype == u"record";
        if (rettype == u"void")
            f.result = Function::Void;
        else if (retset && composite)
            f.result = Function::SetComposite;
        else if (retset)
            f.result = Function::SetScalar;
        else
            f.result = Function::Scalar;
        if (f.result == Function::SetComposite) {
            const QJsonValue rc = fo.value(QLatin1String("retcols"));
            if (rc.isArray()) {
                for (const QJsonValue &c : rc.toArray())
                    f.outColumns << c.toString();
            } else
                f.outColumns = outs;
        }
        f.isVolatile = fo.value(QLatin1String("volatile")).toBool();
        f.statementTimeout = fo.value(QLatin1String("timeout")).toString();
        cat.functions[f.name] << f;
    }
    const QJsonObject timeouts = root.value(QLatin1String("role_timeouts")).toObject();
    for (auto it = timeouts.begin(); it != timeouts.end(); ++it)
        cat.roleTimeouts.insert(it.key(), it.value().toString());
    return cat;
}

// Quoting also keeps upper case, which PostgreSQL would fold to lower case in a bare name. For
// example, a"B becomes "a""B".
QByteArray quoteIdent(const QString &name)
{
    QString s = name;
    s.replace(u'"', QStringLiteral("\"\""));
    return '"' + s.toUtf8() + '"';
}

} // namespace mws::rest
