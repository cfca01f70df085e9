#pragma once
// What the REST layer knows about the exposed schema: tables with their columns, and
// functions with their arguments and result shape. Read from pg_catalog as one JSON document.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace mws::rest {

struct Column {
    QString name;
    QString type; // format_type() text, e.g. "timestamp with time zone"
    bool generated = false;
};

struct Table {
    QString name;
    QList<Column> columns;
    QStringList primaryKey;
    const Column *column(const QString &name) const;
};

struct FuncArg {
    QString name; // empty for an unnamed argument
    QString type;
    bool hasDefault = false;
};

struct Function {
    enum Result { Scalar, SetScalar, SetComposite, Void };
    QString name;
    QList<FuncArg> args; // input arguments in order
    Result result = Scalar;
    QStringList outColumns; // columns of a set of rows
    bool isVolatile = true;
    QString statementTimeout; // its own "set statement_timeout", applied to the call as PostgREST does; empty: none
    QString returnType; // format_type() of the result, e.g. "jsonb"
    QString signature() const; // "f(a, b)"
};

struct Catalog {
    QString schema = QStringLiteral("public");
    QHash<QString, Table> tables;
    QHash<QString, QList<Function>> functions;
    QHash<QString, QString> roleTimeouts; // statement_timeout set on anon/authenticated/service_role
    const Table *table(const QString &name) const;
    // Closest table/function name for a hint, or empty.
    QString closestTable(const QString &name) const;
    QString closestFunction(const QString &name) const;
};

// The statement that reads the catalog of the public schema as one JSON text.
QByteArray catalogQuery();
// Builds the catalog from that JSON text. Throws std::runtime_error on a malformed document.
Catalog parseCatalog(const QByteArray &json);

// "name" -> "\"name\"" with embedded quotes doubled.
QByteArray quoteIdent(const QString &name);

} // namespace mws::rest
