#pragma once

// What the chat pane tests share: a host that records toasts, waiting for what
// a person would see, reading the timeline's rows, clicking inside it.

#include "home/chat_pane.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QClipboard>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace chattest {

struct Host : mw::ChatHost {
    QStringList toasts;
    QList<mw::ChatTarget> targets;
    QStringList opened, cleared, read;
    void toast(const QString &text) override { toasts << text; }
    QList<mw::ChatTarget> forwardTargets() override { return targets; }
    void conversationOpened(const QString &key, const QString &conv) override { opened << key + u'=' + conv; }
    void conversationCleared(const QString &key, bool) override { cleared << key; }
    void markedRead(const QString &key) override { read << key; }
    QString member = QStringLiteral("Bia");
    QString memberName(const QString &) override { return member; }
};

// Runs the event loop until `done` holds; fails the test with `what` after `ms`.
inline bool waitUntil(const std::function<bool()> &done, const char *what, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Every row of the timeline as a person reads it.
inline QStringList rows(const mw::ChatPane &pane)
{
    QStringList out;
    auto *model = pane.timeline()->timelineModel();
    for (int r = 0; r < model->rowCount(); ++r)
        out << model->data(model->index(r), Qt::DisplayRole).toString();
    return out;
}

// Rows that are bubbles (text and bottom line).
inline QStringList bubbles(const mw::ChatPane &pane)
{
    QStringList out;
    auto *model = pane.timeline()->timelineModel();
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->data(model->index(r), mw::TimelineModel::KindRole).toInt() == mw::TimelineItem::bubble)
            out << model->data(model->index(r), Qt::DisplayRole).toString();
    return out;
}

inline QString idOfBubble(const mw::ChatPane &pane, const QString &text)
{
    auto *model = pane.timeline()->timelineModel();
    for (int r = model->rowCount() - 1; r >= 0; --r) {
        const mw::Message *m = model->message(r);
        if (m && m->text == text)
            return m->id;
    }
    return {};
}

// Brings the message into view and clicks a part of it.
inline void clickAt(mw::ChatPane &pane, const QRect &rect)
{
    QTest::mouseClick(pane.timeline()->viewport(), Qt::LeftButton, {}, rect.center());
}

inline QRect onScreen(mw::ChatPane &pane, const QString &id, QRect (mw::TimelineView::*part)(const QString &) const)
{
    auto *tv = pane.timeline();
    tv->scrollTo(tv->timelineModel()->index(tv->timelineModel()->rowOf(id)));
    QCoreApplication::processEvents();
    return (tv->*part)(id);
}

// Opens the message's menu with its arrow and returns the entries shown.
inline QMenu *openMenu(mw::ChatPane &pane, const QString &id)
{
    clickAt(pane, onScreen(pane, id, &mw::TimelineView::menuArrowRect));
    QMenu *menu = nullptr;
    waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *m = qobject_cast<QMenu *>(w);
                    m && m->objectName() == QLatin1String("messageMenu") && m->isVisible())
                    menu = m;
            return menu != nullptr;
        },
        "the message menu");
    return menu;
}

inline QStringList entries(QMenu *menu)
{
    QStringList out;
    if (menu)
        for (QAction *a : menu->actions())
            out << a->text();
    return out;
}

inline void choose(QMenu *menu, const QString &text)
{
    ASSERT_TRUE(menu);
    for (QAction *a : menu->actions())
        if (a->text() == text) {
            a->trigger();
            menu->close();
            return;
        }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
}

// Clicks a button of the open question dialog.
inline void answer(const QString &value)
{
    QPushButton *b = nullptr;
    waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
                    b = w->findChild<QPushButton *>(QStringLiteral("choice_") + value);
            return b != nullptr;
        },
        "the question dialog");
    if (b)
        QTest::mouseClick(b, Qt::LeftButton);
}

inline void typeAndSend(mw::ChatPane &pane, const QString &text)
{
    pane.composer()->setFocus();
    // QTest types ASCII only; other text arrives as one input, as from an input method.
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() < 128;
    if (ascii)
        QTest::keyClicks(pane.composer(), text);
    else
        pane.composer()->insertPlainText(text);
    QTest::keyClick(pane.composer(), Qt::Key_Return);
}

} // namespace chattest
