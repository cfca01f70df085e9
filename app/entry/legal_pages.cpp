#include "entry/legal_pages.h"

#include "entry/legal_texts.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr int kColumnWidth = 780;
// Also measured in render(), so the hanging indent follows when this string changes.
const QString kBullet = QStringLiteral("•  ");
} // namespace

LegalPage::LegalPage(LegalKind kind, QWidget *parent) : QWidget(parent), m_kind(kind)
{
    setObjectName(QStringLiteral("legalPage"));
    setProperty("mwRole", "page");
    setAttribute(Qt::WA_StyledBackground);

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    m_bar = new QWidget(this);
    m_bar->setObjectName(QStringLiteral("legalBar"));
    m_bar->setAttribute(Qt::WA_StyledBackground);
    m_bar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(metrics::spacingS, 0, metrics::spacingL, 0);
    bar->setSpacing(metrics::spacingS);
    auto *back = Theme::iconButton(icons::arrowBack, QStringLiteral("Voltar"), m_bar, 22, 40);
    back->setObjectName(QStringLiteral("legalBack"));
    connect(back, &QToolButton::clicked, this, &LegalPage::closeRequested);
    bar->addWidget(back);
    m_title = new QLabel(legalTitle(kind), m_bar);
    m_title->setObjectName(QStringLiteral("legalBarTitle"));
    m_title->setFont(Theme::font(metrics::fontSubtitle + 2, QFont::DemiBold));
    bar->addWidget(m_title, 1);
    lay->addWidget(m_bar);

    auto *line = new QFrame(this);
    line->setProperty("mwRole", "divider");
    line->setFixedHeight(1);
    lay->addWidget(line);

    m_body = new QTextBrowser(this);
    m_body->setObjectName(QStringLiteral("legalBody"));
    // Keeps the browser from navigating away from the text built here.
    m_body->setOpenLinks(false);
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lay->addWidget(m_body, 1);
    // The viewport is watched, not the page, because its width is the one the column is computed
    // from and it also changes when a scroll bar comes or goes.
    m_body->viewport()->installEventFilter(this);

    render();
    connect(Theme::instance(), &Theme::changed, this, [this] { render(); });
}

void LegalPage::render()
{
    const Palette &p = Theme::palette();
    m_bar->setStyleSheet(QStringLiteral("#legalBar { background: %1; }").arg(Theme::css(p.card)));
    // The body is a page, not an input: no fill, no rounded border.
    m_body->setStyleSheet(
        QStringLiteral("QTextBrowser { background: %1; border: none; padding: 0px; }").arg(Theme::css(p.background)));

    QTextDocument *doc = m_body->document();
    doc->clear();
    doc->setDefaultFont(Theme::font(metrics::fontBody));
    QTextCursor c(doc);

    QTextCharFormat title;
    title.setFont(Theme::font(metrics::fontTitle + 6, QFont::Bold));
    title.setForeground(p.text);
    QTextCharFormat version;
    version.setFont(Theme::font(metrics::fontSmall));
    version.setForeground(p.mutedText);
    QTextCharFormat heading;
    heading.setFont(Theme::font(metrics::fontSubtitle, QFont::Bold));
    heading.setForeground(p.text);
    QTextCharFormat body;
    body.setFont(Theme::font(metrics::fontBody));
    body.setForeground(p.text);

    QTextBlockFormat block;
    block.setTopMargin(0);
    block.setBottomMargin(metrics::spacingXS);
    block.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
    c.setBlockFormat(block);
    c.insertText(legalTitle(m_kind), title);

    QTextBlockFormat versionBlock = block;
    versionBlock.setBottomMargin(metrics::spacingL);
    c.insertBlock(versionBlock);
    c.insertText(legalVersionLine(), version);

    const QFontMetrics bodyMetrics(body.font());
    const int bulletIndent = bodyMetrics.horizontalAdvance(kBullet);
    for (const LegalSection &s : legalDocument(m_kind)) {
        QTextBlockFormat h = block;
        h.setTopMargin(metrics::spacingL);
        h.setBottomMargin(metrics::spacingS);
        c.insertBlock(h);
        c.insertText(s.title, heading);
        for (const QString &raw : s.paragraphs) {
            bool bullet = false;
            const QString text = legalDisplayText(fillLegalPlaceholders(raw), &bullet);
            QTextBlockFormat para = block;
            para.setBottomMargin(metrics::spacingS);
            if (bullet) {
                // A hanging indent keeps the wrapped lines after the bullet.
                para.setLeftMargin(metrics::spacingS + bulletIndent);
                para.setTextIndent(-bulletIndent);
                para.setBottomMargin(metrics::spacingXS);
                c.insertBlock(para);
                c.insertText(kBullet + text, body);
            } else {
                c.insertBlock(para);
                c.insertText(text, body);
            }
        }
    }
    fitColumn();
    m_body->moveCursor(QTextCursor::Start);
}

// Splits the width beyond kColumnWidth between both sides. A viewport of 1180 gives (1180 - 780) /
// 2 = 200 each and leaves 780 for text; at 700 the result would be -40, so spacingXL is used and
// the column gets narrower.
void LegalPage::fitColumn()
{
    QTextFrameFormat f = m_body->document()->rootFrame()->frameFormat();
    const int width = m_body->viewport()->width();
    const int side = qMax(metrics::spacingXL, (width - kColumnWidth) / 2);
    // Setting the frame format lays the document out again, which can toggle the scroll bar and so
    // resize the viewport once more. Returning when the margin already fits stops that round.
    if (qFuzzyCompare(f.leftMargin(), qreal(side)) && f.topMargin() > 0)
        return;
    f.setLeftMargin(side);
    f.setRightMargin(side);
    f.setTopMargin(metrics::spacingXL + metrics::spacingS);
    f.setBottomMargin(metrics::spacingXL * 2);
    m_body->document()->rootFrame()->setFrameFormat(f);
}

bool LegalPage::eventFilter(QObject *watched, QEvent *event)
{
    // The column keeps its width limit whatever the window does.
    if (watched == m_body->viewport() && event->type() == QEvent::Resize)
        fitColumn();
    // The event is passed on, not swallowed, so the browser still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void LegalPage::keyPressEvent(QKeyEvent *e)
{
    if (e->key() == Qt::Key_Escape) {
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(e);
}

QString LegalPage::plainText() const { return m_body->toPlainText(); }

} // namespace mw
