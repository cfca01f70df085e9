#pragma once

// Decoding of backend rows into the records of records.h, for the gateway's own files.
// Screens never see the JSON: they get the records.

#include "backend/records.h"

#include <QJsonObject>

namespace mw {

// Decodes one row with the shared rules of records.h; throws DecodeError.
template <typename Record> Record fromJson(const QJsonObject &row);

template <> ContactEntry fromJson<ContactEntry>(const QJsonObject &row);
template <> ChatSummary fromJson<ChatSummary>(const QJsonObject &row);
template <> GroupSummary fromJson<GroupSummary>(const QJsonObject &row);
template <> ChatMessage fromJson<ChatMessage>(const QJsonObject &row);
template <> Attachment fromJson<Attachment>(const QJsonObject &row);
template <> MyProfile fromJson<MyProfile>(const QJsonObject &row);
template <> FoundProfile fromJson<FoundProfile>(const QJsonObject &row);
template <> BlockedUser fromJson<BlockedUser>(const QJsonObject &row);
template <> GroupMember fromJson<GroupMember>(const QJsonObject &row);
template <> DeviceSession fromJson<DeviceSession>(const QJsonObject &row);
template <> VerificationInfo fromJson<VerificationInfo>(const QJsonObject &row);
template <> AttachmentLimits fromJson<AttachmentLimits>(const QJsonObject &row);
template <> UploadTicket fromJson<UploadTicket>(const QJsonObject &row);
template <> CallPerson fromJson<CallPerson>(const QJsonObject &row);
template <> ActiveCall fromJson<ActiveCall>(const QJsonObject &row);
template <> CallHistoryEntry fromJson<CallHistoryEntry>(const QJsonObject &row);

} // namespace mw
