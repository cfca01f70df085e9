#pragma once

// The root of the user interface: owns the light/dark choice and shows the
// auth gate, whose main screen is keyed by the signed-in user.

#include <QWidget>

#include <memory>

namespace mw {

class AuthGate;
class AuthSource;
struct GatePages;
struct HomeAhead;

class MurmelwickApp : public QWidget {
    Q_OBJECT
public:
    // With no source, the gate follows the default backend client.
    explicit MurmelwickApp(QWidget *parent = nullptr, AuthSource *source = nullptr);
    ~MurmelwickApp() override;

    bool dark() const { return m_dark; }
    // Switches the theme at once (200 ms cross-fade); the main screen persists it.
    void setDark(bool dark);

    AuthGate *gate() const { return m_gate; }

signals:
    void darkChanged(bool dark);

private:
    QWidget *buildHome(const QString &userId);

    bool m_dark = false;
    AuthGate *m_gate = nullptr;
    std::shared_ptr<HomeAhead> m_ahead; // the main screen's first loads, until it is built
};

} // namespace mw
