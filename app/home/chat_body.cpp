// The body of the chat pane under its header. Until the timeline and the
// composer are here, it shows the empty placeholder of the conversation.

#include "home/home_state.h"

#include "ui/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace mw {

void HomeState::buildChatBody()
{
    auto *col = static_cast<QVBoxLayout *>(view.chatBody->layout());
    col->addStretch(1);
    auto *icon = new QLabel(Theme::glyph(icons::chat), view.chatBody);
    icon->setObjectName(QStringLiteral("paneIcon"));
    icon->setFont(Theme::iconFont(56));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    auto *title = new QLabel(view.chatBody);
    title->setObjectName(QStringLiteral("chatEmptyTitle"));
    title->setFont(Theme::font(18, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto *text = new QLabel(QStringLiteral("Envie uma mensagem para começar."), view.chatBody);
    text->setObjectName(QStringLiteral("paneText"));
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    col->addStretch(1);
}

void HomeState::refreshChatBody()
{
    const ContactPtr c = person();
    if (auto *title = view.chatBody->findChild<QLabel *>(QStringLiteral("chatEmptyTitle")))
        title->setText(c->isGroup ? c->name : QStringLiteral("Conversa com ") + c->name);
}

} // namespace mw
