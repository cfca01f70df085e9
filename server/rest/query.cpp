#include "rest/query.h"
#include "rest/resterror.h"

#include <QRegularExpression>

namespace mws::rest {

namespace {

// The two-argument arg() fills both places in one pass, so a "%2" inside client text is not
// substituted again. With what "order" and text "a.up" the message reads: failed to parse order
// (a.up).
RestError parseError(const QString &what, const QString &text, const QString &details)
{
    return RestError(400, "PGRST100", QStringLiteral("failed to parse %1 (%2)").arg(what, text), details);
}

// Splits at top-level commas: not inside parentheses or double quotes.
QStringList splitTop(const QString &text, const QString &what)
{
    QStringList out;
    QString cur;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            cur += c;
            if (c == u'\\' && i + 1 < text.size()) {
                cur += text.at(++i);
                continue;
            }
            if (c == u'"')
                quoted = false;
            continue;
        }
        if (c == u'"') {
            quoted = true;
            cur += c;
            continue;
        }
        if (c == u'(')
            ++depth;
        if (c == u')') {
            if (--depth < 0)
                throw parseError(what, text, QStringLiteral("unexpected \")\""));
        }
        if (c == u',' && depth == 0) {
            out << cur;
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (quoted)
        throw parseError(what, text, QStringLiteral("unterminated double quote"));
    if (depth != 0)
        throw parseError(what, text, QStringLiteral("unbalanced parentheses"));
    out << cur;
    return out;
}

// "\"a,b\"" -> a,b with backslash escapes; anything else unchanged.
QString unquote(const QString &s)
{
    if (s.size() >= 2 && s.startsWith(u'"') && s.endsWith(u'"')) {
        QString out;
        for (int i = 1; i < s.size() - 1; ++i) {
            QChar c = s.at(i);
            if (c == u'\\' && i + 1 < s.size() - 1)
                c = s.at(++i);
            out += c;
        }
        return out;
    }
    return s;
}

// A field name: a double-quoted name, or a run without the grammar's reserved characters.
QString fieldName(const QString &raw, const QString &what, const QString &whole)
{
    QString s = raw.trimmed();
    if (s.startsWith(u'"')) {
        if (s.size() < 2 || !s.endsWith(u'"'))
            throw parseError(what, whole, QStringLiteral("bad quoted name"));
        s = unquote(s);
    } else {
        static const QRegularExpression bad(QStringLiteral("[.,:()\"\\s]"));
        if (s.contains(bad))
            throw parseError(what, whole, QStringLiteral("unexpected character in name \"%1\"").arg(s));
    }
    if (s.isEmpty())
        throw parseError(what, whole, QStringLiteral("empty name"));
    if (s.contains(QChar(0)))
        throw parseError(what, whole, QStringLiteral("NUL in name"));
    if (s.contains(QStringLiteral("->")))
        throw parseError(what, whole, QStringLiteral("JSON paths are not supported"));
    return s;
}

const QStringList &leafOps()
{
    static const QStringList ops = {QStringLiteral("eq"),     QStringLiteral("neq"),   QStringLiteral("lt"),
                                    QStringLiteral("lte"),    QStringLiteral("gt"),    QStringLiteral("gte"),
                                    QStringLiteral("like"),   QStringLiteral("ilike"), QStringLiteral("match"),
                                    QStringLiteral("imatch"), QStringLiteral("is"),    QStringLiteral("in"),
                                    QStringLiteral("cs"),     QStringLiteral("cd"),    QStringLiteral("ov")};
    return ops;
}

Filter parseLogicItem(const QString &item, const QString &whole);

Filter logicNode(const QString &head, const QString &body, const QString &whole)
{
    Filter f;
    QString h = head;
    if (h.startsWith(QStringLiteral("not."))) {
        f.negate = true;
        h = h.mid(4);
    }
    if (h == u"and")
        f.kind = Filter::And;
    else if (h == u"or")
        f.kind = Filter::Or;
    else
        throw parseError(QStringLiteral("logic tree"), whole, QStringLiteral("unknown operator \"%1\"").arg(head));
    f.children = parseLogic(body);
    return f;
}

Filter parseLogicItem(const QString &raw, const QString &whole)
{
    const QString item = raw.trimmed();
    static const QRegularExpression nested(QStringLiteral("^((?:not\\.)?(?:and|or))(\\(.*\\))$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    auto m = nested.match(item);
    if (m.hasMatch())
        return logicNode(m.captured(1), m.captured(2), whole);
    // column.op.value; the column may be double-quoted.
    int dot;
    if (item.startsWith(u'"')) {
        int close = item.indexOf(u'"', 1);
        if (close < 0)
            throw parseError(QStringLiteral("logic tree"), whole, QStringLiteral("bad quoted name"));
        dot = item.indexOf(u'.', close);
    } else {
        dot = item.indexOf(u'.');
    }
    if (dot <= 0)
        throw parseError(QStringLiteral("logic tree"), whole, QStringLiteral("expecting column.operator.value"));
    Filter f = parseFilter(fieldName(item.left(dot), QStringLiteral("logic tree"), whole), item.mid(dot + 1));
    // Values inside a logic tree may be double-quoted to carry commas and parentheses.
    if (f.op != u"in")
        f.value = unquote(f.value);
    return f;
}

bool parseCount(const QString &text, qint64 *out)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,15}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *out = text.toLongLong();
    return true;
}

} // namespace

QList<SelectItem> parseSelect(const QString &text)
{
    QList<SelectItem> out;
    if (text.trimmed().isEmpty())
        return out;
    const QString what = QStringLiteral("select");
    for (const QString &raw : splitTop(text, what)) {
        QString item = raw.trimmed();
        if (item.isEmpty())
            throw parseError(what, text, QStringLiteral("empty item"));
        if (item.contains(u'(')) {
            const QString rel = item.left(item.indexOf(u'(')).section(u':', -1).section(u'!', 0, 0);
            throw RestError(400, "PGRST200",
                            QStringLiteral("Could not find a relationship for '%1' in the schema cache").arg(rel),
                            QStringLiteral("Embedding related resources is not supported by this service."));
        }
        if (item.contains(QStringLiteral("::")))
            throw parseError(what, text, QStringLiteral("casts are not supported"));
        SelectItem s;
        int colon = item.startsWith(u'"') ? item.indexOf(u':', item.indexOf(u'"', 1)) : item.indexOf(u':');
        if (colon > 0) {
            s.alias = fieldName(item.left(colon), what, text);
            item = item.mid(colon + 1);
        }
        if (item.trimmed() == u"*") {
            if (!s.alias.isEmpty())
                throw parseError(what, text, QStringLiteral("\"*\" cannot have an alias"));
            s.column = QStringLiteral("*");
        } else {
            s.column = fieldName(item, what, text);
        }
        out << s;
    }
    return out;
}

Filter parseFilter(const QString &column, const QString &text)
{
    const QString what = QStringLiteral("filter");
    const QString whole = column + u'=' + text;
    Filter f;
    f.column = column;
    QString rest = text;
    if (rest.startsWith(QStringLiteral("not."))) {
        f.negate = true;
        rest = rest.mid(4);
    }
    const int dot = rest.indexOf(u'.');
    const QString op = dot < 0 ? rest : rest.left(dot);
    if (!leafOps().contains(op))
        throw parseError(what, whole, QStringLiteral("unknown operator \"%1\"").arg(op));
    if (dot < 0)
        throw parseError(what, whole, QStringLiteral("expecting \".\" and a value after \"%1\"").arg(op));
    f.op = op;
    f.value = rest.mid(dot + 1);
    if (op == u"is") {
        static const QStringList ok = {QStringLiteral("null"), QStringLiteral("not_null"), QStringLiteral("true"),
                                       QStringLiteral("false"), QStringLiteral("unknown")};
        const QString v = f.value.toLower();
        if (!ok.contains(v))
            throw parseError(what, whole, QStringLiteral("\"is\" takes null, not_null, true, false or unknown"));
        f.value = v;
    } else if (op == u"in") {
        f.list = parseInList(f.value);
    }
    return f;
}

QStringList parseInList(const QString &text)
{
    const QString what = QStringLiteral("filter");
    if (text.size() < 2 || !text.startsWith(u'(') || !text.endsWith(u')'))
        throw parseError(what, text, QStringLiteral("\"in\" takes a list in parentheses"));
    const QString inner = text.mid(1, text.size() - 2);
    QStringList out;
    if (inner.isEmpty())
        return out;
    for (const QString &v : splitTop(inner, what))
        out << unquote(v);
    return out;
}

QList<Filter> parseLogic(const QString &text)
{
    const QString what = QStringLiteral("logic tree");
    if (text.size() < 2 || !text.startsWith(u'(') || !text.endsWith(u')'))
        throw parseError(what, text, QStringLiteral("expecting a list in parentheses"));
    QList<Filter> out;
    const QString inner = text.mid(1, text.size() - 2);
    if (inner.trimmed().isEmpty())
        throw parseError(what, text, QStringLiteral("empty logic tree"));
    for (const QString &item : splitTop(inner, what))
        out << parseLogicItem(item, text);
    return out;
}

QList<OrderTerm> parseOrder(const QString &text)
{
    const QString what = QStringLiteral("order");
    QList<OrderTerm> out;
    for (const QString &raw : splitTop(text, what)) {
        const QString item = raw.trimmed();
        if (item.isEmpty())
            throw parseError(what, text, QStringLiteral("empty item"));
        QString name;
        QString mods;
        if (item.startsWith(u'"')) {
            const int close = item.indexOf(u'"', 1);
            if (close < 0)
                throw parseError(what, text, QStringLiteral("bad quoted name"));
            name = item.left(close + 1);
            mods = item.mid(close + 1);
        } else {
            const int dot = item.indexOf(u'.');
            name = dot < 0 ? item : item.left(dot);
            mods = dot < 0 ? QString() : item.mid(dot);
        }
        OrderTerm t;
        t.column = fieldName(name, what, text);
        const QStringList parts = mods.split(u'.', Qt::SkipEmptyParts);
        if (parts.size() > 2)
            throw parseError(what, text, QStringLiteral("too many modifiers"));
        bool dirSeen = false, nullsSeen = false;
        for (const QString &p : parts) {
            if ((p == u"asc" || p == u"desc") && !dirSeen && !nullsSeen) {
                t.desc = p == u"desc";
                dirSeen = true;
            } else if ((p == u"nullsfirst" || p == u"nullslast") && !nullsSeen) {
                t.nulls = p == u"nullsfirst" ? OrderTerm::First : OrderTerm::Last;
                nullsSeen = true;
            } else
                throw parseError(what, text, QStringLiteral("unexpected modifier \"%1\"").arg(p));
        }
        out << t;
    }
    return out;
}

Plan parseQuery(const QList<QPair<QString, QString>> &query, const QStringList *argNames)
{
    Plan plan;
    bool selectSeen = false;
    for (const auto &[key, value] : query) {
        if (key == u"select") {
            if (selectSeen)
                throw parseError(QStringLiteral("select"), value, QStringLiteral("select given twice"));
            selectSeen = true;
            plan.select = parseSelect(value);
        } else if (key == u"order") {
            plan.order += parseOrder(value);
        } else if (key == u"limit" || key == u"offset") {
            qint64 n;
            if (!parseCount(value, &n))
                throw parseError(key, value, QStringLiteral("expecting a non-negative integer"));
            (key == u"limit" ? plan.limit : plan.offset) = n;
        } else if (key == u"on_conflict") {
            for (const QString &c : splitTop(value, key))
                plan.onConflict << fieldName(c, key, value);
        } else if (key == u"columns") {
            for (const QString &c : splitTop(value, key))
                plan.columns << fieldName(c, key, value);
        } else if (key == u"or" || key == u"and" || key == u"not.or" || key == u"not.and") {
            plan.filters << logicNode(key, value, key + u'=' + value);
        } else if (key == u"apikey") {
            continue; // the gateway's key, when sent as a parameter
        } else if (argNames && argNames->contains(key)) {
            plan.rest << qMakePair(key, value);
        } else {
            plan.filters << parseFilter(fieldName(key, QStringLiteral("filter"), key + u'=' + value), value);
        }
    }
    return plan;
}

Prefer parsePrefer(const QByteArray &header)
{
    Prefer p;
    for (const QByteArray &raw : header.split(',')) {
        const QByteArray t = raw.trimmed();
        if (t == "return=representation") {
            p.ret = Prefer::Representation;
            p.applied << QString::fromLatin1(t);
        } else if (t == "return=minimal") {
            p.ret = Prefer::Minimal;
            p.applied << QString::fromLatin1(t);
        } else if (t == "return=headers-only") {
            p.ret = Prefer::HeadersOnly;
            p.applied << QString::fromLatin1(t);
        } else if (t == "count=exact" || t == "count=planned" || t == "count=estimated") {
            // Planned and estimated counts are answered exactly: a correct number is always acceptable.
            p.countExact = true;
            p.applied << QString::fromLatin1(t);
        } else if (t == "resolution=merge-duplicates") {
            p.resolution = Prefer::MergeDuplicates;
            p.applied << QString::fromLatin1(t);
        } else if (t == "resolution=ignore-duplicates") {
            p.resolution = Prefer::IgnoreDuplicates;
            p.applied << QString::fromLatin1(t);
        } else if (t == "missing=default")
            p.missingDefault = true; // not honoured yet: absent keys are null
        else if (t == "tx=rollback") {
            p.txRollback = true;
            p.applied << QString::fromLatin1(t);
        }
    }
    return p;
}

bool parseRange(const QByteArray &header, qint64 *offset, std::optional<qint64> *limit)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(?:items=)?([0-9]{1,15})-([0-9]{0,15})\\s*$"));
    auto m = re.match(QString::fromLatin1(header));
    if (!m.hasMatch())
        return false;
    const qint64 from = m.captured(1).toLongLong();
    *offset = from;
    if (!m.captured(2).isEmpty()) {
        const qint64 to = m.captured(2).toLongLong();
        if (to < from)
            return false;
        *limit = to - from + 1;
    }
    return true;
}

} // namespace mws::rest
