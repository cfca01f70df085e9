// Table queries and procedure calls through the REST interface.

#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/http_errors.h"
#include "backend/records_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace mw {

namespace {

// Each client call here builds a JSON argument object or a query list, hands it to one of three
// Wire helpers, and decodes what comes back. The helpers send it through BackendClient::request,
// turn a status of 300 or more into a DatabaseError and unreadable JSON into a DecodeError; the
// small decoders then check the shape before fromJson builds typed values. Errors normally reach
// the caller as exceptions, and a few methods swallow or reword them on purpose. Removing stored
// files is the exception to the path: it talks to the storage endpoints directly.
const char kMessageColumns[] = "id,conversation_id,sender_id,body,created_at,reply_to_id,reply_sender_id,"
                               "reply_snippet,edited_at,deleted_at,forwarded,attachments,is_system,system_event";

// Pairs are joined in list order, so {id, eq.7} and {select, id} give "id=eq.7&select=id". An
// empty list gives an empty string. The characters exempted from encoding are the ones the filter
// syntax uses itself.
QString encodeQuery(const QList<std::pair<QString, QString>> &query)
{
    QString out;
    for (const auto &[k, v] : query) {
        if (!out.isEmpty())
            out += u'&';
        // "+" of a time offset must not turn into a blank on the way.
        out += QString::fromLatin1(QUrl::toPercentEncoding(k, ",.*()"));
        out += u'=';
        // Values also keep ":" so that times stay readable: "12:00+00:00" goes out as
        // "12:00%2B00:00".
        out += QString::fromLatin1(QUrl::toPercentEncoding(v, ",.:*()"));
    }
    return out;
}

// An empty list passes; whether that is an error is up to the caller. The label only serves the
// error text.
QJsonArray requireList(const QJsonValue &v, const char *what)
{
    if (!v.isArray())
        throw DecodeError(QStringLiteral("%1: expected a list").arg(QLatin1String(what)));
    return v.toArray();
}

template <typename T> QList<T> decodeRows(const QJsonValue &v, const char *what)
{
    QList<T> out;
    for (const QJsonValue &row : requireList(v, what)) {
        if (!row.isObject())
            throw DecodeError(QStringLiteral("%1: expected a list of maps").arg(QLatin1String(what)));
        out.append(fromJson<T>(row.toObject()));
    }
    return out;
}

// For procedures that must answer with at least one row. An empty list throws here, while
// findProfile takes it as "nobody"; rows after the first are ignored.
QJsonObject firstRow(const QJsonValue &v, const char *what)
{
    const QJsonArray rows = requireList(v, what);
    if (rows.isEmpty() || !rows.at(0).isObject())
        throw DecodeError(QStringLiteral("%1: no row").arg(QLatin1String(what)));
    return rows.at(0).toObject();
}

// JSON null throws instead of quietly becoming an empty QString. An empty JSON string still
// passes.
QString requireString(const QJsonValue &v, const char *what)
{
    if (!v.isString())
        throw DecodeError(QStringLiteral("%1: expected a string").arg(QLatin1String(what)));
    return v.toString();
}

// An empty list becomes [], not null, so the receiving parameter is always an array.
QJsonArray toArray(const QStringList &list)
{
    QJsonArray a;
    for (const QString &s : list)
        a.append(s);
    return a;
}

// JSON text with two spaces per level (Qt writes four). A line's leading blanks are only
// indentation: texts inside JSON cannot hold a raw line break.
QByteArray indentedJson(const QJsonObject &object)
{
    // Qt ends indented text with a line break, so the last piece of the split is empty. It adds
    // only its separator below, which keeps the final line break in the result.
    const QList<QByteArray> lines = QJsonDocument(object).toJson(QJsonDocument::Indented).split('\n');
    QByteArray out;
    for (const QByteArray &line : lines) {
        qsizetype blanks = 0;
        while (blanks < line.size() && line.at(blanks) == ' ')
            ++blanks;
        // Only the first line, the opening brace, finds the output empty, so no break is put
        // before it.
        if (!out.isEmpty())
            out += '\n';
        // Halving keeps the nesting: eight blanks, Qt's second level, become four.
        out += QByteArray(blanks / 2, ' ') + line.mid(blanks);
    }
    return out;
}

// Keeps the key in the arguments with an explicit null. sendMessage does the opposite and leaves
// unset keys out.
QJsonValue orNull(const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }

} // namespace

// --- low level ---

QCoro::Task<QJsonValue> BackendClient::Wire::rpc(BackendClient *c, QString name, QJsonObject params)
{
    // Content-Profile names the schema for requests that write or call; the reads in select name
    // it with Accept-Profile. The arguments are taken by value so that the coroutine owns them
    // while it is suspended, but the client is a plain pointer and has to outlive the call.
    const Headers headers{header("Content-Type", "application/json"), header("Content-Profile", "public"),
                          header("Accept", "application/json")};
    const HttpReply reply = co_await c->request("POST", QStringLiteral("/rest/v1/rpc/") + name, headers,
                                                QJsonDocument(params).toJson(QJsonDocument::Compact));
    if (reply.status >= 300)
        throw databaseErrorFrom(reply);
    // A procedure without a result may answer with an empty body. It becomes null, which callers
    // that ignore the result accept and the list and string checks reject.
    if (reply.body.trimmed().isEmpty())
        co_return QJsonValue(QJsonValue::Null);
    // Any JSON value is let through, including a bare string or true: openDirect and loginIsRecent
    // depend on that.
    const auto json = parseJson(reply.body);
    if (!json)
        throw DecodeError(QStringLiteral("%1: the reply is not JSON").arg(name));
    co_return *json;
}

// Reads rows of a table. Only the query is percent-encoded; the table name goes into the path as
// given, and the callers here pass literals.
QCoro::Task<QJsonArray> BackendClient::Wire::select(BackendClient *c, QString table,
                                                    QList<std::pair<QString, QString>> query)
{
    const Headers headers{header("Accept-Profile", "public"), header("Accept", "application/json")};
    const HttpReply reply =
        co_await c->request("GET", QStringLiteral("/rest/v1/") + table + u'?' + encodeQuery(query), headers);
    if (reply.status >= 300)
        throw databaseErrorFrom(reply);
    const auto json = parseJson(reply.body);
    // No matching row arrives as [] and is a normal result. Anything but a list throws, even with
    // a good status.
    if (!json || !json->isArray())
        throw DecodeError(QStringLiteral("%1: expected a list").arg(table));
    co_return json->toArray();
}

QCoro::Task<void> BackendClient::Wire::restPatchOrDelete(BackendClient *c, QByteArray method, QString table,
                                                         QString idColumn, QString id, QJsonObject body)
{
    // The changed rows come back, so that a write the row rules filtered out
    // (no row matched) is reported instead of passing as a success.
    const QString path = QStringLiteral("/rest/v1/") + table + u'?'
                         + encodeQuery({{idColumn, QStringLiteral("eq.") + id}, {QStringLiteral("select"), idColumn}});
    Headers headers{header("Content-Profile", "public"), header("Prefer", "return=representation"),
                    header("Accept", "application/json")};
    QByteArray payload;
    if (method == "PATCH") {
        headers.append(header("Content-Type", "application/json"));
        payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    const HttpReply reply = co_await c->request(method, path, headers, payload);
    if (reply.status >= 300)
        throw databaseErrorFrom(reply);
    const auto json = parseJson(reply.body);
    if (!json || !json->isArray())
        throw DecodeError(QStringLiteral("%1: expected the changed rows").arg(table));
    if (json->toArray().isEmpty())
        throw DatabaseError(QStringLiteral("no_rows_changed"), reply.status, QStringLiteral("no_rows_changed"));
}

// --- conversations and messages ---

QCoro::Task<QList<ContactEntry>> BackendClient::myContacts()
{
    // Having no contacts must arrive as []. An empty body turns into null in rpc and throws here.
    co_return decodeRows<ContactEntry>(co_await Wire::rpc(this, QStringLiteral("my_contacts")), "my_contacts");
}

QCoro::Task<QList<ChatSummary>> BackendClient::chatSummaries()
{
    co_return decodeRows<ChatSummary>(co_await Wire::rpc(this, QStringLiteral("my_chat_summaries")),
                                      "my_chat_summaries");
}

QCoro::Task<QList<GroupSummary>> BackendClient::myGroups()
{
    co_return decodeRows<GroupSummary>(co_await Wire::rpc(this, QStringLiteral("my_groups")), "my_groups");
}

// The answer is the procedure's bare string. A null answer throws, so the caller does not go on
// with an empty value.
QCoro::Task<QString> BackendClient::openDirect(QString userId)
{
    const QJsonObject args{{QStringLiteral("p_user"), userId}};
    const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("open_direct"), args);
    co_return requireString(v, "open_direct");
}

// Standard exceptions stop here, network and decoding errors included, so callers can await it
// without a try but cannot learn whether the mark arrived.
QCoro::Task<void> BackendClient::markRead(QString conversationId)
{
    try {
        const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}};
        co_await Wire::rpc(this, QStringLiteral("mark_read"), args);
    } catch (const std::exception &) {
        // A missed read mark only leaves a badge that the next mark clears.
    }
}

// Unlike markRead, a failure reaches the caller, who can then tell the user that nothing was
// confirmed.
QCoro::Task<void> BackendClient::clearConversation(QString conversationId)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}};
    co_await Wire::rpc(this, QStringLiteral("clear_conversation"), args);
}

QCoro::Task<void> BackendClient::hideConversation(QString conversationId)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}};
    co_await Wire::rpc(this, QStringLiteral("hide_conversation"), args);
}

QCoro::Task<std::optional<FoundProfile>> BackendClient::findProfile(QString username)
{
    const QJsonObject args{{QStringLiteral("p_username"), username}};
    const QJsonArray rows = requireList(co_await Wire::rpc(this, QStringLiteral("find_profile"), args), "find_profile");
    if (rows.isEmpty())
        co_return std::nullopt;
    if (!rows.at(0).isObject())
        throw DecodeError(QStringLiteral("find_profile: expected a map"));
    co_return fromJson<FoundProfile>(rows.at(0).toObject());
}

namespace {

// Builds the query for one page of up to 50 messages. With an empty bound it asks for the newest
// page; with a bound it asks for rows strictly older than it, so the message the bound came from
// is not loaded twice. The columns are named one by one, so a field newly read by the decoder also
// has to be added to kMessageColumns.
QList<std::pair<QString, QString>> messagePageQuery(const QString &conversationId, const QString &beforeText)
{
    QList<std::pair<QString, QString>> q{
        {QStringLiteral("select"), QString::fromLatin1(kMessageColumns)},
        {QStringLiteral("conversation_id"), QStringLiteral("eq.") + conversationId},
    };
    if (!beforeText.isEmpty())
        q.append({QStringLiteral("created_at"), QStringLiteral("lt.") + beforeText});
    // The limit is applied after sorting, so descending order is what picks the latest 50;
    // ascending would return the start of the conversation. nullslast keeps rows without a time
    // from filling the first places, where a descending sort would put them.
    q.append({QStringLiteral("order"), QStringLiteral("created_at.desc.nullslast")});
    q.append({QStringLiteral("limit"), QStringLiteral("50")});
    return q;
}

// Undoes the descending order the query needed: rows timed 9, 8, 7 come out as 7, 8, 9, ready to
// be put above a later page.
QList<ChatMessage> newestFirstToOldestFirst(const QJsonArray &rows)
{
    QList<ChatMessage> page = decodeRows<ChatMessage>(rows, "messages");
    std::reverse(page.begin(), page.end());
    return page;
}

} // namespace

QCoro::Task<QList<ChatMessage>> BackendClient::loadMessages(QString conversationId, std::optional<QDateTime> before)
{
    const QString beforeText = before ? formatBackendTime(*before) : QString();
    const QJsonArray rows =
        co_await Wire::select(this, QStringLiteral("messages"), messagePageQuery(conversationId, beforeText));
    co_return newestFirstToOldestFirst(rows);
}

QCoro::Task<QList<ChatMessage>> BackendClient::loadMessagesBefore(QString conversationId, ChatMessage oldest)
{
    const QString beforeText =
        oldest.createdAtText.isEmpty() ? formatBackendTime(oldest.createdAt) : oldest.createdAtText;
    const QJsonArray rows =
        co_await Wire::select(this, QStringLiteral("messages"), messagePageQuery(conversationId, beforeText));
    co_return newestFirstToOldestFirst(rows);
}

// The caller supplies the message id. Optional keys are added only when they say something: a
// plain text message carries just p_id, p_conversation and p_body, and a message that is not
// forwarded has no p_forwarded at all rather than false.
QCoro::Task<void> BackendClient::sendMessage(QStringList attachmentIds, QString body, QString conversationId,
                                             bool forwarded, QString id, std::optional<QString> replyToId)
{
    QJsonObject p{{QStringLiteral("p_id"), id},
                  {QStringLiteral("p_conversation"), conversationId},
                  {QStringLiteral("p_body"), body}};
    if (replyToId)
        p.insert(QStringLiteral("p_reply_to"), *replyToId);
    if (forwarded)
        p.insert(QStringLiteral("p_forwarded"), true);
    if (!attachmentIds.isEmpty())
        p.insert(QStringLiteral("p_attachment_ids"), toArray(attachmentIds));
    co_await Wire::rpc(this, QStringLiteral("send_message"), p);
}

QCoro::Task<void> BackendClient::editMessage(QString messageId, QString body)
{
    const QJsonObject args{{QStringLiteral("p_message"), messageId}, {QStringLiteral("p_body"), body}};
    co_await Wire::rpc(this, QStringLiteral("edit_message"), args);
}

QCoro::Task<void> BackendClient::deleteForMe(QString messageId)
{
    const QJsonObject args{{QStringLiteral("p_message"), messageId}};
    co_await Wire::rpc(this, QStringLiteral("delete_message_for_me"), args);
}

// Takes the same argument as deleteForMe. Only the procedure name decides whose copy goes, so the
// compiler will not notice a mix-up.
QCoro::Task<void> BackendClient::deleteForAll(QString messageId)
{
    const QJsonObject args{{QStringLiteral("p_message"), messageId}};
    co_await Wire::rpc(this, QStringLiteral("delete_message_for_all"), args);
}

// --- people, blocks and reports ---

QCoro::Task<QString> BackendClient::sendRequest(QString username)
{
    const QJsonObject args{{QStringLiteral("p_username"), username}};
    const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("send_contact_request"), args);
    // Anything but the known answers means that nobody has that name.
    co_return v.isString() ? v.toString() : QStringLiteral("not_found");
}

QCoro::Task<void> BackendClient::acceptRequest(QString contactId)
{
    try {
        const QJsonObject args{{QStringLiteral("status"), QStringLiteral("accepted")}};
        co_await Wire::restPatchOrDelete(this, "PATCH", QStringLiteral("contacts"), QStringLiteral("id"), contactId,
                                         args);
    } catch (const DatabaseError &e) {
        if (e.code() == QLatin1String("no_rows_changed"))
            throw DatabaseError(QStringLiteral("Esse pedido de contato não existe mais."), e.status(), e.code());
        throw;
    }
}

QCoro::Task<void> BackendClient::removeContact(QString contactId)
{
    try {
        const QJsonObject args{};
        co_await Wire::restPatchOrDelete(this, "DELETE", QStringLiteral("contacts"), QStringLiteral("id"), contactId,
                                         args);
    } catch (const DatabaseError &e) {
        if (e.code() == QLatin1String("no_rows_changed"))
            throw DatabaseError(QStringLiteral("Esse contato ou pedido não existe mais."), e.status(), e.code());
        throw;
    }
}

QCoro::Task<QList<BlockedUser>> BackendClient::myBlocks()
{
    co_return decodeRows<BlockedUser>(co_await Wire::rpc(this, QStringLiteral("my_blocks")), "my_blocks");
}

QCoro::Task<void> BackendClient::blockUser(QString userId)
{
    const QJsonObject args{{QStringLiteral("p_user"), userId}};
    co_await Wire::rpc(this, QStringLiteral("block_user"), args);
}

QCoro::Task<void> BackendClient::unblockUser(QString userId)
{
    const QJsonObject args{{QStringLiteral("p_user"), userId}};
    co_await Wire::rpc(this, QStringLiteral("unblock_user"), args);
}

QCoro::Task<void> BackendClient::reportUser(std::optional<QString> conversationId, QString details,
                                            QStringList messageIds, QString reason, QString userId)
{
    const QJsonObject args{{QStringLiteral("p_user"), userId},
                           {QStringLiteral("p_conversation"), orNull(conversationId)},
                           {QStringLiteral("p_reason"), reason},
                           {QStringLiteral("p_details"), details.trimmed()},
                           {QStringLiteral("p_message_ids"), toArray(messageIds)}};
    co_await Wire::rpc(this, QStringLiteral("report_user"), args);
}

// --- profile ---

QCoro::Task<std::optional<MyProfile>> BackendClient::myProfile()
{
    const auto uid = userId();
    if (!uid)
        co_return std::nullopt;
    const QList<std::pair<QString, QString>> args{{QStringLiteral("select"), QStringLiteral("*")},
                                                  {QStringLiteral("id"), QStringLiteral("eq.") + *uid}};
    const QJsonArray rows = co_await Wire::select(this, QStringLiteral("profiles"), args);
    if (rows.isEmpty())
        co_return std::nullopt;
    if (rows.size() > 1 || !rows.at(0).isObject())
        throw DecodeError(QStringLiteral("profiles: expected at most one row"));
    co_return fromJson<MyProfile>(rows.at(0).toObject());
}

QCoro::Task<void> BackendClient::updateProfile(QString displayName, QString personalMessage, QString status,
                                               std::optional<QString> avatarUrl, bool clearAvatar)
{
    const QString uid = requireUser();
    QJsonObject body{{QStringLiteral("display_name"), displayName},
                     {QStringLiteral("status"), status},
                     {QStringLiteral("personal_message"), personalMessage}};
    // Clearing wins over a new address: with both given, null is sent. With neither, the key is
    // left out and the update leaves the stored picture alone.
    if (clearAvatar)
        body.insert(QStringLiteral("avatar_url"), QJsonValue(QJsonValue::Null));
    else if (avatarUrl)
        body.insert(QStringLiteral("avatar_url"), *avatarUrl);
    try {
        co_await Wire::restPatchOrDelete(this, "PATCH", QStringLiteral("profiles"), QStringLiteral("id"), uid, body);
    } catch (const DatabaseError &e) {
        if (e.code() == QLatin1String("no_rows_changed"))
            throw DatabaseError(QStringLiteral("Não encontrei seu perfil para salvar. Saia e entre de novo."),
                                e.status(), e.code());
        throw;
    }
}

// Sends the status column alone, so a quick status change cannot overwrite a name or personal
// message edited elsewhere.
QCoro::Task<void> BackendClient::updateStatus(QString status)
{
    const QString uid = requireUser();
    try {
        const QJsonObject args{{QStringLiteral("status"), status}};
        co_await Wire::restPatchOrDelete(this, "PATCH", QStringLiteral("profiles"), QStringLiteral("id"), uid, args);
    } catch (const DatabaseError &e) {
        if (e.code() == QLatin1String("no_rows_changed"))
            throw DatabaseError(QStringLiteral("Não encontrei seu perfil para salvar. Saia e entre de novo."),
                                e.status(), e.code());
        throw;
    }
}

// --- groups ---

QCoro::Task<QList<GroupMember>> BackendClient::groupMembers(QString conversationId)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}};
    co_return decodeRows<GroupMember>(co_await Wire::rpc(this, QStringLiteral("group_members"), args), "group_members");
}

// Returns the procedure's string answer; a null answer throws as in openDirect.
QCoro::Task<QString> BackendClient::createGroup(QString name, QStringList memberIds)
{
    const QJsonObject args{{QStringLiteral("p_name"), name}, {QStringLiteral("p_members"), toArray(memberIds)}};
    const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("create_group"), args);
    co_return requireString(v, "create_group");
}

QCoro::Task<void> BackendClient::addGroupMembers(QString conversationId, QStringList memberIds)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId},
                           {QStringLiteral("p_members"), toArray(memberIds)}};
    co_await Wire::rpc(this, QStringLiteral("add_group_members"), args);
}

QCoro::Task<void> BackendClient::updateGroup(QString conversationId, QString name, QString description)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId},
                           {QStringLiteral("p_name"), name},
                           {QStringLiteral("p_description"), description}};
    co_await Wire::rpc(this, QStringLiteral("update_group"), args);
}

QCoro::Task<void> BackendClient::setGroupRole(QString conversationId, QString userId, QString role)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId},
                           {QStringLiteral("p_user"), userId},
                           {QStringLiteral("p_role"), role}};
    co_await Wire::rpc(this, QStringLiteral("set_group_role"), args);
}

QCoro::Task<void> BackendClient::removeGroupMember(QString conversationId, QString userId)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}, {QStringLiteral("p_user"), userId}};
    co_await Wire::rpc(this, QStringLiteral("remove_group_member"), args);
}

// No user id is sent, so the procedure has to take the leaving member from the login behind the
// request.
QCoro::Task<void> BackendClient::leaveGroup(QString conversationId)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}};
    co_await Wire::rpc(this, QStringLiteral("leave_group"), args);
}

// nullopt reaches the procedure as an explicit null in p_url, not as a missing key.
QCoro::Task<void> BackendClient::setGroupAvatar(QString conversationId, std::optional<QString> url)
{
    const QJsonObject args{{QStringLiteral("p_conversation"), conversationId}, {QStringLiteral("p_url"), orNull(url)}};
    co_await Wire::rpc(this, QStringLiteral("set_group_avatar"), args);
}

// --- devices ---

QCoro::Task<QList<DeviceSession>> BackendClient::mySessions()
{
    co_return decodeRows<DeviceSession>(co_await Wire::rpc(this, QStringLiteral("my_sessions")), "my_sessions");
}

QCoro::Task<void> BackendClient::revokeSession(QString sessionId)
{
    const QJsonObject args{{QStringLiteral("p_session"), sessionId}};
    co_await Wire::rpc(this, QStringLiteral("revoke_session"), args);
}

// --- verification ---

QCoro::Task<VerificationInfo> BackendClient::myVerification()
{
    co_return fromJson<VerificationInfo>(
        firstRow(co_await Wire::rpc(this, QStringLiteral("my_verification")), "my_verification"));
}

QCoro::Task<void> BackendClient::requestVerification(std::optional<QString> companyId, QString description,
                                                     QString kind, QString legalName, QStringList links)
{
    const QJsonObject args{{QStringLiteral("p_kind"), kind},
                           {QStringLiteral("p_legal_name"), legalName},
                           {QStringLiteral("p_company_id"), orNull(companyId)},
                           {QStringLiteral("p_description"), description},
                           {QStringLiteral("p_links"), toArray(links)}};
    co_await Wire::rpc(this, QStringLiteral("request_verification"), args);
}

QCoro::Task<void> BackendClient::cancelVerificationRequest()
{
    co_await Wire::rpc(this, QStringLiteral("cancel_verification_request"));
}

// --- account data and removal ---

QCoro::Task<QByteArray> BackendClient::exportMyData()
{
    // The reply is parsed and written out again, so the caller gets readable UTF-8 text instead of
    // the raw body.
    const QJsonValue v = co_await Wire::rpc(this, QStringLiteral("export_my_data"));
    if (!v.isObject())
        throw DecodeError(QStringLiteral("export_my_data: expected a map"));
    co_return indentedJson(v.toObject());
}

// Only the JSON value true counts; null, 1 or the text "true" give false.
QCoro::Task<bool> BackendClient::loginIsRecent()
{
    try {
        co_return (co_await Wire::rpc(this, QStringLiteral("login_is_recent"))) == QJsonValue(true);
    } catch (const std::exception &) {
        // A failed check counts as "not recent", the cautious answer for whatever depends on it.
        co_return false;
    }
}

QCoro::Task<void> BackendClient::deleteAllMyFiles()
{
    const Headers jsonHeaders{header("Content-Type", "application/json")};
    const auto uid = userId();
    if (!uid)
        co_return;
    QStringList paths;
    for (const QJsonValue &p :
         requireList(co_await Wire::rpc(this, QStringLiteral("my_storage_paths")), "my_storage_paths"))
        paths.append(requireString(p, "my_storage_paths[]"));
    for (qsizetype i = 0; i < paths.size(); i += 100) {
        const QJsonObject body{{QStringLiteral("prefixes"), toArray(paths.mid(i, 100))}};
        const HttpReply reply = co_await request("DELETE", QStringLiteral("/storage/v1/object/attachments"),
                                                 jsonHeaders, QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (reply.status >= 300)
            throw storageErrorFrom(reply);
    }
    try {
        const QJsonObject listBody{
            {QStringLiteral("prefix"), *uid},
            {QStringLiteral("limit"), 1000},
            {QStringLiteral("offset"), 0},
            {QStringLiteral("sortBy"), QJsonObject{{QStringLiteral("column"), QStringLiteral("name")},
                                                   {QStringLiteral("order"), QStringLiteral("asc")}}}};
        const HttpReply listed = co_await request("POST", QStringLiteral("/storage/v1/object/list/avatars"),
                                                  jsonHeaders, QJsonDocument(listBody).toJson(QJsonDocument::Compact));
        if (listed.status >= 300)
            co_return;
        QStringList avatars;
        for (const QJsonValue &o : parseJson(listed.body).value_or(QJsonValue()).toArray()) {
            const QString name = o.toObject().value(QLatin1String("name")).toString();
            if (!name.isEmpty() && !o.toObject().value(QLatin1String("id")).isNull())
                avatars.append(*uid + u'/' + name);
        }
        if (!avatars.isEmpty()) {
            const QJsonObject body{{QStringLiteral("prefixes"), toArray(avatars)}};
            co_await request("DELETE", QStringLiteral("/storage/v1/object/avatars"), jsonHeaders,
                             QJsonDocument(body).toJson(QJsonDocument::Compact));
        }
    } catch (const std::exception &) {
        // The pictures are a courtesy: the account removal goes on without them.
    }
}

// Sends the procedure call alone and does not touch stored files. Those go through
// deleteAllMyFiles, which has to run first because it needs the account's login.
QCoro::Task<void> BackendClient::deleteMyAccount()
{
    // The confirmation word is filled in here, so asking the user is left to the caller.
    const QJsonObject args{{QStringLiteral("p_confirm"), QStringLiteral("EXCLUIR")}};
    co_await Wire::rpc(this, QStringLiteral("delete_my_account"), args);
}

} // namespace mw
