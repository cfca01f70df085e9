// The toast card and its column, offscreen: what it shows, its life time with
// the hover pause, a click, one close however it is asked for, and at most three.
#include "feedback/murmel_toast.h"

#include "ui/theme.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace mw;

namespace {

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

ToastData sample(int id, std::function<void()> onTap = {})
{
    ToastData d;
    d.id = id;
    d.title = QStringLiteral("Ana Beatriz de Souza e Silva Albuquerque Pereira");
    d.message = QStringLiteral("Oi! Chegou o arquivo que você pediu ontem à tarde, dá uma olhada quando puder e me diz "
                               "se está tudo certo com as páginas finais");
    d.initial = QStringLiteral("a");
    d.color = QColor(0x8E, 0x6C, 0xEF);
    d.onTap = std::move(onTap);
    return d;
}

void hover(QWidget *w, bool in)
{
    if (in) {
        QEnterEvent e(QPointF(20, 20), QPointF(20, 20), w->mapToGlobal(QPointF(20, 20)));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

void shoot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR") + "/screenshots/feedback";
    QDir().mkpath(dir);
    w->grab().save(dir + "/" + name + ".png");
}

} // namespace

TEST(MurmelToast, ShowsItsTextsAndClosesAfterItsLife)
{
    QList<int> closed;
    // A life long enough that a loaded machine's pause does not skip the half-run bar.
    MurmelToast card(
        sample(1), [&](int id) { closed << id; }, false, QColor(0x19, 0x76, 0xE8), 1500);
    card.show();
    EXPECT_EQ(card.width(), MurmelToast::kCardWidth + 16);
    EXPECT_EQ(card.closeButton()->toolTip(), "Fechar");
    EXPECT_EQ(card.accessibleName(), sample(1).title);
    ASSERT_TRUE(waitFor([&] { return card.lifeLeft() < 0.8 && card.lifeLeft() > 0.2; }, 3000)) << "the bar runs down";
    shoot(&card, "toast_light");
    ASSERT_TRUE(waitFor([&] { return !closed.isEmpty(); }, 5000)) << "closed at the end of its life";
    EXPECT_EQ(closed, QList<int>{1});
    QTest::qWait(100);
    EXPECT_EQ(closed.size(), 1);

    MurmelToast dark(
        sample(2), [](int) {}, true, QColor(0x64, 0xD8, 0xF5), 60000);
    dark.show();
    QTest::qWait(MurmelToast::kEntryMs + 100);
    shoot(&dark, "toast_dark");

    // A theme switch while a card is on screen repaints it in the dark colours.
    const auto darkFillShare = [](QWidget *w) {
        const QImage img = w->grab().toImage();
        qint64 n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += img.pixelColor(x, y) == QColor(0x14, 0x23, 0x3D);
        return double(n) / (img.width() * img.height());
    };
    MurmelToast switched(
        sample(4), [](int) {}, false, QColor(0x64, 0xD8, 0xF5), 60000);
    switched.show();
    EXPECT_TRUE(waitFor([&] { return darkFillShare(&dark) > 0.3; }, 3000)) << "the dark card's own fill";
    EXPECT_EQ(darkFillShare(&switched), 0.0);
    switched.setDark(true);
    EXPECT_TRUE(waitFor([&] { return darkFillShare(&switched) > 0.3; }, 3000)) << "the switched card in the dark fill";
}

TEST(MurmelToast, HoverFreezesTheLifeAndLeavingContinuesIt)
{
    QList<int> closed;
    MurmelToast card(
        sample(3), [&](int id) { closed << id; }, false, QColor(0x19, 0x76, 0xE8), 1600);
    card.show();
    QTest::qWait(200);
    hover(&card, true);
    EXPECT_TRUE(card.paused());
    const qreal frozen = card.lifeLeft();
    QTest::qWait(1800); // longer than the whole life
    EXPECT_TRUE(closed.isEmpty()) << "stays while hovered";
    EXPECT_NEAR(card.lifeLeft(), frozen, 0.01) << "the bar froze";
    QElapsedTimer t;
    t.start();
    hover(&card, false);
    ASSERT_TRUE(waitFor([&] { return !closed.isEmpty(); }, 5000));
    // What was left of the life, then the exit animation.
    EXPECT_GE(t.elapsed(), qint64(frozen * 1600 * 0.8 + MurmelToast::kEntryMs * 0.8));
}

TEST(MurmelToast, ClickRunsTheTapThenClosesOnce)
{
    int taps = 0;
    QList<int> closed;
    MurmelToast card(
        sample(4, [&] { ++taps; }), [&](int id) { closed << id; }, false, QColor(0x19, 0x76, 0xE8), 60000);
    card.show();
    QTest::qWait(MurmelToast::kEntryMs + 50);
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(60, 30));
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(60, 30));
    EXPECT_EQ(taps, 1);
    ASSERT_TRUE(waitFor([&] { return !closed.isEmpty(); }, 2000));
    EXPECT_EQ(closed, QList<int>{4});

    // The close button and the end of life together: one close.
    QList<int> closedTwice;
    MurmelToast other(
        sample(5), [&](int id) { closedTwice << id; }, false, QColor(0x19, 0x76, 0xE8), 450);
    other.show();
    QTest::qWait(440);
    other.closeButton()->click();
    QTest::qWait(MurmelToast::kEntryMs + 300);
    EXPECT_EQ(closedTwice, QList<int>{5});
}

TEST(MurmelToastStack, AFourthPushesOutTheOldestAtOnce)
{
    MurmelToastStack stack(nullptr, 60000);
    stack.show();
    for (int id = 1; id <= 3; ++id)
        stack.push(sample(id), false, QColor(0x19, 0x76, 0xE8));
    ASSERT_EQ(stack.cards().size(), 3);
    stack.push(sample(4), false, QColor(0x19, 0x76, 0xE8));
    QList<int> ids;
    for (MurmelToast *c : stack.cards())
        ids << c->data().id;
    EXPECT_EQ(ids, (QList<int>{2, 3, 4})) << "the oldest went without waiting for its animation";
    QTest::qWait(MurmelToast::kEntryMs + 50);
    const auto cards = stack.cards();
    // Each card's widget ends with the 10 px gap, which holds its shadow.
    EXPECT_EQ(cards.at(1)->y(), cards.at(0)->y() + cards.at(0)->height());
    EXPECT_EQ(cards.at(0)->x() + cards.at(0)->width(), stack.width()) << "aligned to the right edge";
    shoot(&stack, "toast_stack");

    // A card's own close takes it out of the column.
    cards.at(0)->closeButton()->click();
    ASSERT_TRUE(waitFor([&] { return stack.cards().size() == 2; }, 2000));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Theme::apply(false);
    QCursor::setPos(4000, 4000); // the pointer is not over any card unless a test says so
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
