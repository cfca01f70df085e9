#include "shell/app_prefs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>

#include <qcoro/qcorosignal.h>

#include <charconv>
#include <cmath>

namespace mw {

namespace {

// The text of a value of a key we do not know (object, array), kept as read
// with the blanks between tokens dropped.
struct RawJson {
    // Goes back into the file verbatim through appendValue(), so objects and arrays are carried
    // along without being interpreted.
    QByteArray text;
};

} // namespace
} // namespace mw

Q_DECLARE_METATYPE(mw::RawJson)

namespace mw {

namespace {

// Serves as the wake-up signal for waiting setMany() calls and as the target that brings a
// finished write back from the pool to the thread this object lives in.
class Writer final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void written(quint64 generation);
};

struct Store {
    bool loaded = false;
    bool pathSet = false;
    QString path;
    PrefEntries entries;
    quint64 changeGeneration = 0; // bumped by every setMany
    quint64 writtenGeneration = 0; // newest generation on disk (or given up on)
    bool writing = false;
    Writer *writer = nullptr;
};

Store &store()
{
    static Store s;
    return s;
}

Writer *writer()
{
    auto &s = store();
    if (!s.writer)
        s.writer = new Writer; // lives for the process
    return s.writer;
}

qsizetype indexOf(const PrefEntries &entries, const QString &key)
{
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].first == key)
            return i;
    return -1;
}

// The pointer leads into the stored list, so it is good only until the entries next change; null
// means the key is absent.
const QVariant *find(const QString &key)
{
    const auto &s = store();
    const auto i = indexOf(s.entries, key);
    return i < 0 ? nullptr : &s.entries[i].second;
}

bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double: return true;
    default: return false;
    }
}

// --- JSON text --------------------------------------------------------------

void appendStringUtf8(QByteArray &out, const QString &s)
{
    QString escaped;
    escaped.reserve(s.size() + 2);
    escaped += QLatin1Char('"');
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        switch (u) {
        case '"': escaped += QLatin1String("\\\""); break;
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        case '\b': escaped += QLatin1String("\\b"); break;
        case '\f': escaped += QLatin1String("\\f"); break;
        default:
            if (u < 0x20)
                escaped += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    escaped += QLatin1Char('"');
    // Converted as a whole, because a character outside the basic plane is two QChars that cannot
    // be encoded one by one.
    out += escaped.toUtf8();
}

void appendReal(QByteArray &out, double d)
{
    // JSON has no infinity or NaN; the null written instead makes decode() treat the key as
    // absent.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // independent of the locale.
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    QByteArray text(buf, res.ptr - buf);
    // Marks the number as a real for toVariant(): 3.0 comes out of to_chars as "3", which would be
    // read back as an integer, so it is written as "3.0".
    if (!text.contains('.') && !text.contains('e') && !text.contains('E'))
        text += ".0";
    out += text;
}

void appendValue(QByteArray &out, const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: out += v.toBool() ? "true" : "false"; return;
    case QMetaType::Int:
    case QMetaType::LongLong: out += QByteArray::number(v.toLongLong()); return;
    case QMetaType::UInt:
    case QMetaType::ULongLong: out += QByteArray::number(v.toULongLong()); return;
    case QMetaType::Double: appendReal(out, v.toDouble()); return;
    case QMetaType::QString: appendStringUtf8(out, v.toString()); return;
    default: break;
    }
    if (v.typeId() == qMetaTypeId<RawJson>()) {
        out += v.value<RawJson>().text;
        return;
    }
    appendStringUtf8(out, v.toString());
}

// Finds the end of the JSON value starting at i (already validated text).
qsizetype skipValue(const QByteArray &t, qsizetype i)
{
    int depth = 0;
    bool inString = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"') {
                inString = false;
                if (depth == 0)
                    return i + 1;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
            if (depth == 0)
                return i; // end of the enclosing object
            if (--depth == 0)
                return i + 1;
            break;
        case ',':
            if (depth == 0)
                return i;
            break;
        default: break;
        }
    }
    return i;
}

qsizetype skipSpace(const QByteArray &t, qsizetype i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
    return i;
}

QByteArray compact(const QByteArray &t)
{
    QByteArray out;
    out.reserve(t.size());
    bool inString = false;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (inString) {
            // Blanks inside strings belong to the value: { "a b" : 1 } becomes {"a b":1}.
            out += c;
            if (c == '\\' && i + 1 < t.size())
                out += t[++i];
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

QVariant toVariant(const QByteArray &slice)
{
    const QJsonDocument doc = QJsonDocument::fromJson("[" + slice + "]");
    const QJsonValue v = doc.array().at(0);
    switch (v.type()) {
    case QJsonValue::Bool: return v.toBool();
    case QJsonValue::String: return v.toString();
    case QJsonValue::Double: {
        const QByteArray s = slice.trimmed();
        const bool real = s.contains('.') || s.contains('e') || s.contains('E');
        if (!real) {
            bool ok = false;
            const qlonglong n = s.toLongLong(&ok);
            if (ok)
                return n;
            const qulonglong u = s.toULongLong(&ok);
            if (ok)
                return u;
        }
        return v.toDouble();
    }
    case QJsonValue::Null: return QVariant::fromValue(nullptr);
    default: return QVariant::fromValue(RawJson{compact(slice)});
    }
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return;
    }
    f.commit(); // flushes to disk, then renames over the old file
}

void startWrite();

void writeFinished(quint64 generation)
{
    auto &s = store();
    s.writing = false;
    // qMax keeps the number from going back: setMany() may already have set a higher one itself
    // when the path is empty.
    s.writtenGeneration = qMax(s.writtenGeneration, generation);
    // Started before the signal, so a setMany() running from a woken waiter finds writing set and
    // does not start a second write. If generations 2 and 3 arrive while 1 is being written, this
    // one write covers both.
    if (s.changeGeneration > s.writtenGeneration)
        startWrite();
    emit writer()->written(generation);
}

// Runs the file work off the user-interface thread; the bytes are a snapshot.
void startWrite()
{
    auto &s = store();
    s.writing = true;
    const quint64 generation = s.changeGeneration;
    const QByteArray bytes = AppPrefs::encode(s.entries);
    const QString path = s.path;
    QPointer<Writer> w = writer();
    QThreadPool::globalInstance()->start([bytes, path, generation, w] {
        writeFile(path, bytes);
        if (w)
            QMetaObject::invokeMethod(
                w, [generation] { writeFinished(generation); }, Qt::QueuedConnection);
    });
}

} // namespace

QByteArray AppPrefs::encode(const PrefEntries &entries)
{
    QByteArray out = "{";
    bool first = true;
    for (const auto &[key, value] : entries) {
        // Invalid values are skipped before the comma is decided, so they leave no gap in the
        // text.
        if (!value.isValid())
            continue;
        if (!first)
            out += ',';
        first = false;
        appendStringUtf8(out, key);
        out += ':';
        appendValue(out, value);
    }
    out += '}';
    return out;
}

PrefEntries AppPrefs::decode(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    // QJsonObject sorts its keys; walk the text to keep the file's order and
    // to tell integers from reals.
    PrefEntries out;
    qsizetype i = skipSpace(json, 0);
    if (i >= json.size() || json[i] != '{')
        return {};
    ++i;
    while (true) {
        i = skipSpace(json, i);
        if (i >= json.size() || json[i] == '}')
            break;
        if (json[i] == ',') {
            ++i;
            continue;
        }
        const qsizetype keyEnd = skipValue(json, i);
        const QString key = toVariant(json.mid(i, keyEnd - i)).toString();
        i = skipSpace(json, keyEnd);
        if (i >= json.size() || json[i] != ':')
            return {};
        i = skipSpace(json, i + 1);
        const qsizetype valueEnd = skipValue(json, i);
        QVariant value = toVariant(json.mid(i, valueEnd - i));
        i = valueEnd;
        const auto at = indexOf(out, key);
        if (value.typeId() == QMetaType::Nullptr) {
            // A stored null means "absent".
            if (at >= 0)
                out.removeAt(at);
            continue;
        }
        if (at >= 0)
            out[at].second = value; // duplicate key: the last one wins, as in any JSON reader
        else
            out.append({key, value});
    }
    return out;
}

QString AppPrefs::defaultPath()
{
#ifdef Q_OS_WIN
    const QString appData = qEnvironmentVariable("APPDATA");
    if (appData.isEmpty())
        return {};
    return appData + QStringLiteral("\\Murmelwick\\settings.json");
#else
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules demand an absolute path, so a relative one counts as unset.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return {};
        base = home + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/Murmelwick/settings.json");
#endif
}

QString AppPrefs::path()
{
    auto &s = store();
    if (!s.pathSet) {
        s.path = defaultPath();
        s.pathSet = true;
    }
    return s.path;
}

void AppPrefs::resetForTesting(const QString &p)
{
    auto &s = store();
    s.loaded = false;
    s.entries.clear();
    s.path = p;
    s.pathSet = true;
}

void AppPrefs::loadNow()
{
    // Reads the file once; a missing file also counts as loaded, with no entries.
    auto &s = store();
    if (s.loaded)
        return;
    const QString p = path();
    s.entries.clear();
    if (!p.isEmpty()) {
        QFile f(p);
        if (f.open(QIODevice::ReadOnly))
            s.entries = decode(f.readAll());
    }
    s.loaded = true;
}

QCoro::Task<> AppPrefs::load()
{
    loadNow();
    co_return;
}

bool AppPrefs::isLoaded() { return store().loaded; }

bool AppPrefs::boolOr(const QString &key, bool fallback)
{
    const QVariant *v = find(key);
    // The type must match exactly: a stored string "true" gives the fallback instead of being
    // converted.
    return v && v->typeId() == QMetaType::Bool ? v->toBool() : fallback;
}

double AppPrefs::doubleOr(const QString &key, double fallback)
{
    const QVariant *v = find(key);
    return v && isNumber(*v) ? v->toDouble() : fallback;
}

std::optional<qint64> AppPrefs::intOrNull(const QString &key)
{
    const QVariant *v = find(key);
    if (!v || !isNumber(*v))
        return std::nullopt;
    if (v->typeId() == QMetaType::Double) {
        // Reals are cut towards zero, 3.9 to 3 and -3.9 to -3; the limit lies just below 2^63,
        // beyond which the cast would be undefined.
        const double d = std::trunc(v->toDouble());
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            return std::nullopt;
        return qint64(d);
    }
    if (v->typeId() == QMetaType::ULongLong)
        return qint64(v->toULongLong());
    return v->toLongLong();
}

std::optional<QString> AppPrefs::stringOrNull(const QString &key)
{
    const QVariant *v = find(key);
    if (!v || v->typeId() != QMetaType::QString)
        return std::nullopt;
    return v->toString();
}

// Kept out of the coroutines below: g++ 12 mishandles string literals there.
static QString closeToTrayKey() { return QStringLiteral("closeToTray"); }
static PrefEntries closeToTrayEntry(bool value) { return {{closeToTrayKey(), value}}; }

// Despite the general names, getBool() and setBool() serve the closeToTray entry alone; it counts
// as true when absent or not a boolean.
QCoro::Task<bool> AppPrefs::getBool()
{
    co_await load();
    co_return boolOr(closeToTrayKey(), true);
}

QCoro::Task<> AppPrefs::setBool(bool value) { co_await setMany(closeToTrayEntry(value)); }

QCoro::Task<> AppPrefs::setMany(PrefEntries entries)
{
    // load() has no suspension point, so the new values are in memory before this coroutine first
    // waits for the disk.
    co_await load();
    auto &s = store();
    for (auto &[key, value] : entries) {
        const auto at = indexOf(s.entries, key);
        // Three spellings of "no value" delete the key: an invalid variant, a nullptr and a JSON
        // null.
        const bool remove = !value.isValid() || value.typeId() == QMetaType::Nullptr
                            || (value.typeId() == qMetaTypeId<QJsonValue>() && value.value<QJsonValue>().isNull());
        if (remove) {
            if (at >= 0)
                s.entries.removeAt(at);
        } else if (at >= 0) {
            s.entries[at].second = value;
        } else {
            s.entries.append({key, value});
        }
    }
    const quint64 mine = ++s.changeGeneration;
    if (path().isEmpty()) {
        // With no file to write, the change lives in memory only and counts as written, so nobody
        // waits for it.
        s.writtenGeneration = mine;
        co_return;
    }
    if (!s.writing)
        startWrite();
    // Checked again after each signal, because written() also fires for older generations: a
    // caller holding 3 sleeps on when 1 finishes.
    while (store().writtenGeneration < mine)
        co_await qCoro(writer(), &Writer::written);
}

} // namespace mw

#include "app_prefs.moc"
