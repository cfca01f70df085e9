#pragma once
// Row filters of postgres_changes bindings ("conversation_id=eq.42", "status=in.(a,b)",
// several joined by commas = AND), checked against a row's JSON.
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace mws::rt {

struct FilterTerm {
    QString column;
    QString op; // eq neq lt lte gt gte in is like ilike
    bool negate = false;
    QString value;
    QStringList values; // for in
};

struct Filter {
    QList<FilterTerm> terms;
    bool empty() const { return terms.isEmpty(); }
};

// nullopt + error text when the filter cannot be parsed.
std::optional<Filter> parseFilter(const QString &text, QString *error);

// columnTypes: column -> pg_type.typname, used to compare numbers as numbers.
bool filterMatches(const Filter &f, const QJsonObject &row, const QHash<QString, QString> &columnTypes);

} // namespace mws::rt
