#pragma once

// The terms of use or the privacy policy as a page: a top bar with a back
// control and a scrolling, selectable body in a centred column.
//
//   auto *page = new LegalPage(LegalKind::terms, parent);
//   connect(page, &LegalPage::closeRequested, ...);   // the back control
//
// Whoever shows the page removes it on closeRequested (the sign-in page and
// the settings put it on top of themselves and take it away again).

#include <QWidget>

class QLabel;
class QTextBrowser;

namespace mw {

enum class LegalKind;

class LegalPage : public QWidget {
    Q_OBJECT
public:
    explicit LegalPage(LegalKind kind, QWidget *parent = nullptr);

    LegalKind kind() const { return m_kind; }
    // The body as plain text, as a person would copy it.
    QString plainText() const;

signals:
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void render();
    void fitColumn();

    LegalKind m_kind;
    QWidget *m_bar = nullptr;
    QLabel *m_title = nullptr;
    QTextBrowser *m_body = nullptr;
};

} // namespace mw
