#pragma once

// The client's in-memory auth session, shared by the gateway's session and auth files.

#include "backend/backend.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace mw {

struct BackendClient::Session {
    QJsonObject raw; // the token response as stored
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0;
    QJsonObject user;
    QJsonObject claims;

    // The session of a token response; none when it lacks a token or an expiry.
    static std::optional<Session> fromTokenResponse(QJsonObject o);
    // The same, failing with an AuthError when the response holds no session.
    static Session fromReply(const QJsonObject &tokenResponse);
};

} // namespace mw
