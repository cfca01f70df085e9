#pragma once

// One row of a settings card: an icon, a title over an optional subtitle, and at
// the right an arrow, a green check mark, an on/off switch or nothing. Painted in
// one piece; the whole row is the control (a button, or a check box for a
// switch), so a click anywhere on it acts and the keyboard reaches it once.

#include <QAbstractButton>
#include <QColor>

namespace mw {

struct RowInk {
    QColor text, muted, accent, hover;
};

class SettingsRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class End { arrow, check, toggle, none };

    SettingsRow(char16_t icon, const QString &title, const QString &subtitle, End end, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    void setEnd(End end);
    // Paint the title (and icon) in this colour instead of the text colour (red rows).
    void setTitleColor(const QColor &c);
    void setIconColor(const QColor &c);
    void setInk(const RowInk &ink);
    // The switch's state without emitting toggled/clicked.
    void setState(bool on);

    const QString &title() const { return m_title; }
    const QString &subtitle() const { return m_subtitle; }
    End end() const { return m_end; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {200, sizeHint().height()}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QRect textRect(int width) const;
    void describe();

    char16_t m_icon;
    QString m_title, m_subtitle;
    End m_end;
    RowInk m_ink{QColor(0xFF202B3C), QColor(0xFF8793A5), QColor(0xFF64D8F5), QColor(0, 0, 0, 12)};
    QColor m_titleColor, m_iconColor;
};

} // namespace mw
