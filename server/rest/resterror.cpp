#include "rest/resterror.h"

#include <QList>

namespace mws::rest {

RestError::RestError(int s, QByteArray c, QString m, QJsonValue d, QJsonValue h)
    : std::runtime_error(m.toStdString()), status(s), code(std::move(c)), message(std::move(m)), details(std::move(d)),
      hint(std::move(h))
{
}

int httpStatusForSqlState(const QByteArray &st, const QByteArray &message, bool anonRole)
{
    auto pre = [&](const char *p) { return st.startsWith(p); };
    if (pre("08"))
        return 503;
    if (pre("09"))
        return 500;
    if (pre("0L") || pre("0P"))
        return 403;
    if (st == "23503" || st == "23505")
        return 409;
    if (st == "25006")
        return 405;
    if (st == "21000")
        return message.contains("requires a WHERE clause") ? 400 : 500;
    if (st == "22023")
        return message.startsWith("role ") && message.contains("does not exist") ? 401 : 400;
    if (pre("25") || pre("2D") || pre("38") || pre("39") || pre("3B") || pre("40") || st == "53400" || pre("54")
        || pre("55") || pre("58") || pre("F0") || pre("HV"))
        return 500;
    if (st == "57P01")
        return 503;
    if (pre("57"))
        return 500;
    if (pre("53"))
        return 503;
    if (pre("28"))
        return 403;
    if (st == "P0001")
        return 400;
    if (pre("P0"))
        return 500;
    if (pre("XX"))
        return 500;
    if (st == "42883")
        return 404;
    if (st == "42P01")
        return 404;
    if (st == "42P17")
        return 500;
    if (st == "42501")
        return anonRole ? 401 : 403;
    if (st.size() == 5 && pre("PT")) {
        bool ok = false;
        const int n = st.mid(2).toInt(&ok);
        if (ok && n >= 100 && n <= 599)
            return n;
    }
    return 400;
}

double similarity(const QString &a, const QString &b)
{
    const int n = int(a.size()), m = int(b.size());
    if (n == 0 && m == 0)
        return 1;
    QList<int> prev(m + 1), cur(m + 1);
    for (int j = 0; j <= m; ++j)
        prev[j] = j;
    for (int i = 1; i <= n; ++i) {
        cur[0] = i;
        for (int j = 1; j <= m; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            cur[j] = qMin(qMin(prev[j] + 1, cur[j - 1] + 1), prev[j - 1] + cost);
        }
        std::swap(prev, cur);
    }
    return 1.0 - double(prev[m]) / double(qMax(n, m));
}

} // namespace mws::rest
