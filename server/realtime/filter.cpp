#include "realtime/filter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace mws::rt {

namespace {

// An operator added here also needs a branch in termMatches; without one its result stays false,
// or true when negated.
const QStringList kOps = {"eq", "neq", "lt", "lte", "gt", "gte", "in", "is", "like", "ilike"};

// A column missing from the type map arrives as an empty string, is not in the list, and so counts
// as text.
bool numericType(const QString &t)
{
    static const QStringList n = {"int2", "int4", "int8", "float4", "float8", "numeric", "oid"};
    return n.contains(t);
}

// Commas inside "in.(...)" and double quotes do not split terms.
QStringList splitTerms(const QString &s)
{
    QStringList out;
    QString cur;
    int depth = 0;
    bool quoted = false;
    for (QChar c : s) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++depth;
        else if (!quoted && c == ')')
            depth = qMax(0, depth - 1);
        // In "a=in.(x,y),b=eq.1" the first comma is met at depth 1 and kept, the second at depth 0
        // and splits. A stray ')' is held at depth 0, so later commas still split.
        if (c == ',' && depth == 0 && !quoted) {
            out << cur;
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece has no comma after it. It is added even when empty: "" gives one empty piece,
    // "a," gives two.
    out << cur;
    return out;
}

QString unquote(QString v)
{
    v = v.trimmed();
    // The size test keeps a lone quote from serving as both ends. Blanks inside the quotes
    // survive, as trimming came first.
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        v = v.mid(1, v.size() - 2).replace(QLatin1String("\\\""), QLatin1String("\""));
    return v;
}

QString textOf(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (qAbs(d) < 9e15
            && d == static_cast<double>(static_cast<qint64>(d))) // range first: the cast of a larger value is undefined
            return QString::number(static_cast<qint64>(d));
        return QString::number(d, 'g', 17);
    }
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return {};
}

// -1, 0, 1; nullopt when the two cannot be compared (treated as no match).
std::optional<int> compare(const QJsonValue &v, const QString &want, const QString &type)
{
    // A JSON number is compared as a number whatever the type map says; a JSON string needs a
    // numeric column type. "10" against "9" gives 1 for int8 but -1 as text.
    if (numericType(type) || v.isDouble()) {
        bool ok1 = true, ok2 = false;
        const double a = v.isDouble() ? v.toDouble() : v.toString().toDouble(&ok1);
        const double b = want.trimmed().toDouble(&ok2);
        if (!ok1 || !ok2)
            return std::nullopt;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Case-sensitive order by UTF-16 code unit, not by a database collation.
    const int c = QString::compare(textOf(v), want);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool likeMatch(const QString &text, const QString &pattern, bool ci)
{
    QString rx;
    for (QChar c : pattern) {
        if (c == '%' || c == '*')
            rx += QLatin1String(".*");
        else if (c == '_')
            rx += '.';
        else
            rx += QRegularExpression::escape(QString(c));
    }
    // Anchored, so the pattern must cover the whole text: "ab%" becomes "ab.*" and matches "abc"
    // but not "xab".
    QRegularExpression re(QRegularExpression::anchoredPattern(rx),
                          ci ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    return re.match(text).hasMatch();
}

bool termMatches(const FilterTerm &t, const QJsonObject &row, const QHash<QString, QString> &types)
{
    const QJsonValue v = row.value(t.column);
    const QString type = types.value(t.column);
    if (t.op == QLatin1String("is")) {
        const QString w = t.value.toLower();
        bool r;
        if (w == QLatin1String("null"))
            r = v.isNull() || v.isUndefined();
        else if (w == QLatin1String("true"))
            r = v.isBool() && v.toBool();
        else if (w == QLatin1String("false"))
            r = v.isBool() && !v.toBool();
        else
            r = v.isNull() || v.isUndefined(); // "unknown"
        return t.negate ? !r : r;
    }
    if (v.isNull() || v.isUndefined())
        return false; // SQL: a comparison with NULL is never true, negated or not
    bool r = false;
    if (t.op == QLatin1String("in")) {
        for (const QString &w : t.values) {
            const auto c = compare(v, w, type);
            if (c && *c == 0) {
                r = true;
                break;
            }
        }
    } else if (t.op == QLatin1String("like") || t.op == QLatin1String("ilike")) {
        r = likeMatch(textOf(v), t.value, t.op == QLatin1String("ilike"));
    } else {
        const auto c = compare(v, t.value, type);
        if (!c)
            return false;
        if (t.op == QLatin1String("eq"))
            r = *c == 0;
        else if (t.op == QLatin1String("neq"))
            r = *c != 0;
        else if (t.op == QLatin1String("lt"))
            r = *c < 0;
        else if (t.op == QLatin1String("lte"))
            r = *c <= 0;
        else if (t.op == QLatin1String("gt"))
            r = *c > 0;
        else if (t.op == QLatin1String("gte"))
            r = *c >= 0;
    }
    return t.negate ? !r : r;
}

} // namespace

std::optional<Filter> parseFilter(const QString &text, QString *error)
{
    Filter f;
    if (text.trimmed().isEmpty())
        return f;
    for (const QString &raw : splitTerms(text)) {
        const qsizetype eq = raw.indexOf('=');
        if (eq <= 0) {
            if (error)
                *error = QStringLiteral("expected column=operator.value in \"%1\"").arg(raw);
            return std::nullopt;
        }
        FilterTerm t;
        t.column = raw.left(eq).trimmed();
        QString rest = raw.mid(eq + 1);
        if (rest.startsWith(QLatin1String("not."))) {
            t.negate = true;
            rest = rest.mid(4);
        }
        const qsizetype dot = rest.indexOf('.');
        if (dot <= 0) {
            if (error)
                *error = QStringLiteral("expected operator.value in \"%1\"").arg(raw);
            return std::nullopt;
        }
        t.op = rest.left(dot);
        t.value = rest.mid(dot + 1);
        if (!kOps.contains(t.op)) {
            if (error)
                *error = QStringLiteral("unsupported operator \"%1\"").arg(t.op);
            return std::nullopt;
        }
        if (t.op == QLatin1String("in")) {
            QString list = t.value.trimmed();
            if (!list.startsWith('(') || !list.endsWith(')')) {
                if (error)
                    *error = QStringLiteral("in expects a list like (a,b)");
                return std::nullopt;
            }
            list = list.mid(1, list.size() - 2);
            for (const QString &item : splitTerms(list))
                t.values << unquote(item);
        } else {
            t.value = unquote(t.value);
        }
        if (t.column.isEmpty()) {
            if (error)
                *error = QStringLiteral("empty column name");
            return std::nullopt;
        }
        f.terms << t;
    }
    return f;
}

bool filterMatches(const Filter &f, const QJsonObject &row, const QHash<QString, QString> &columnTypes)
{
    for (const FilterTerm &t : f.terms)
        if (!termMatches(t, row, columnTypes))
            return false;
    return true;
}

} // namespace mws::rt
