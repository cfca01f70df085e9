#pragma once

// Small helpers the entry tests share: find widgets by name, read what is on screen.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace entrytest {

template <typename T = QWidget> T *find(QWidget *root, const char *name)
{
    T *w = root->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qWarning("entry test: no widget named %s", name);
    return w;
}

// The text of a label, or empty when it is hidden (a person does not see it).
inline QString shown(QWidget *root, const char *name)
{
    auto *l = find<QLabel>(root, name);
    return l && l->isVisible() ? l->text() : QString();
}

inline bool visible(QWidget *root, const char *name)
{
    auto *w = find<QWidget>(root, name);
    return w && w->isVisible();
}

inline void type(QWidget *root, const char *name, const QString &text)
{
    auto *e = find<QLineEdit>(root, name);
    QVERIFY2(e, name);
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    QTest::keyClicks(e, text);
}

inline void click(QWidget *root, const char *name)
{
    auto *b = find<QAbstractButton>(root, name);
    QVERIFY2(b, name);
    QVERIFY2(b->isEnabled(), name);
    QTest::mouseClick(b, Qt::LeftButton);
}

// The main screen keeps the account and "Sair" in its settings section.
inline void openSettings(QWidget *home)
{
    auto *row = find<QWidget>(home, "sectionConfiguracoes");
    QVERIFY(row);
    QTest::mouseClick(row, Qt::LeftButton);
}

// "Sair" in the settings asks first; this answers the question with "Sair".
inline void signOutFromSettings(QWidget *home)
{
    click(home, "signOutButton");
    QPushButton *confirm = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 for (QWidget *w : QApplication::topLevelWidgets())
                                     if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
                                         confirm = w->findChild<QPushButton *>(QStringLiteral("choice_confirm"));
                                 return confirm != nullptr;
                             }()),
                             5000);
    QTest::mouseClick(confirm, Qt::LeftButton);
}

// Shows a page as the window's content would be, active so focus behaves as for a person.
inline void showPage(QWidget &w, const QSize &size)
{
    w.resize(size);
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    if (!QTest::qWaitForWindowActive(&w))
        qWarning("entry test: window did not become active");
}

// Saves a picture of a widget for a person to look at.
inline void shoot(QWidget *w, const QString &file)
{
    QApplication::processEvents();
    w->grab().save(file);
}

} // namespace entrytest
