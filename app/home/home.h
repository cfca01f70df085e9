#pragma once

// The main screen for one signed-in user. Its state (HomeState) starts when
// the screen is first shown and ends with it.

#include <QWidget>

#include <functional>

namespace mw {

class HomeState;

class Home : public QWidget {
    Q_OBJECT
public:
    Home(const QString &userId, bool dark, std::function<void(bool)> onDarkChanged, QWidget *parent = nullptr);
    ~Home() override;

    const QString &userId() const;
    bool dark() const { return m_dark; }
    HomeState *state() const { return m_state; }
    // Asks the root application to switch the theme.
    void requestDark(bool dark);

public slots:
    void setDark(bool dark);

protected:
    void showEvent(QShowEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    bool m_dark;
    std::function<void(bool)> m_onDarkChanged;
    HomeState *m_state = nullptr;
};

} // namespace mw
