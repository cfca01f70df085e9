#pragma once

// Pieces shared by the entry screens: the gradient backdrop with its centred,
// scrolling card, the notice/error banner and a labelled input field.

#include <QFrame>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mw {

class EntryBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit EntryBackdrop(int maxCardWidth, QWidget *parent = nullptr);

    QFrame *card() const { return m_card; }
    QVBoxLayout *cardLayout() const { return m_cardLayout; }
    QScrollArea *scrollArea() const { return m_scroll; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void restyle();
    QScrollArea *m_scroll;
    QFrame *m_card;
    QVBoxLayout *m_cardLayout;
};

// A rounded strip with an icon and wrapped text; hidden while its text is empty.
class EntryBanner : public QFrame {
    Q_OBJECT
public:
    enum Kind { Notice, Error };
    EntryBanner(Kind kind, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const;

private:
    void restyle();
    Kind m_kind;
    QLabel *m_icon;
    QLabel *m_text;
};

// Caption above a filled line edit, helper and error texts below (two lines at most).
class EntryField : public QWidget {
    Q_OBJECT
public:
    explicit EntryField(const QString &caption, QWidget *parent = nullptr);

    QLineEdit *edit() const { return m_edit; }
    void setCaption(const QString &caption);
    QString caption() const;
    void setHelper(const QString &text);
    void setError(const QString &text);
    QLabel *helperLabel() const { return m_helper; }
    QLabel *errorLabel() const { return m_error; }
    // Puts a small widget inside the field at its right end.
    void setTrailing(QWidget *w);

private:
    QLabel *m_caption;
    QLineEdit *m_edit;
    QLabel *m_helper;
    QLabel *m_error;
};

// Runs fn now and again after every theme switch, for as long as owner lives.
void followTheme(QObject *owner, const std::function<void()> &fn);

// The 48-px filled main button of a card. While its "mwBusy" property is true it
// keeps its colour though disabled, so the spinner inside stays readable.
void styleMainButton(QPushButton *button);

// "Murmelwick" with its chat-bubble mark and the BETA badge, for the cards.
QWidget *makeEntryBrand(QWidget *parent);

} // namespace mw
