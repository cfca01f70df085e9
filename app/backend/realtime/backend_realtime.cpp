// The backend client's realtime connection: made on first use, fed with every token change.
#include "backend/backend.h"
#include "backend/realtime/realtime_client.h"

namespace mw {

rt::RealtimeClient *BackendClient::realtime()
{
    if (!m_realtime) {
        m_realtime = new rt::RealtimeClient(m_url, m_key, this);
        m_realtime->setAuth(accessToken());
        connect(this, &BackendClient::accessTokenChanged, m_realtime,
                [rt = m_realtime](const QString &token) { rt->setAuth(token); });
    }
    return m_realtime;
}

void BackendClient::syncRealtimeAuth()
{
    try {
        realtime()->setAuth(accessToken());
    } catch (...) {
    }
}

} // namespace mw
