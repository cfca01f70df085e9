#pragma once

// Turning an HTTP answer of one of the services into its typed failure.

#include "backend/backend.h"
#include "backend/transport.h"

#include <QJsonValue>

namespace mw {

// Error of the REST layer (body {"code","message","details","hint"}).
DatabaseError databaseErrorFrom(const HttpReply &reply);
// Error of the storage service (body {"statusCode","error","message"}).
StorageError storageErrorFrom(const HttpReply &reply);
// Error of the auth service (body {"code","message"} or the legacy shape).
AuthError authErrorFrom(const HttpReply &reply);
// Whether a QNetworkReply::NetworkError means no answer at all (read as "no connection").
bool isSocketLevelError(int networkError);
// Parses any JSON text, scalars included; nullopt when it is not JSON.
std::optional<QJsonValue> parseJson(const QByteArray &body);

} // namespace mw
