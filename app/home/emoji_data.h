#pragma once

// The emoji panel's fixed table.

#include <QList>
#include <QString>
#include <QStringList>

namespace mw {

struct EmojiCategory {
    QString icon; // shown on the category's tab
    QString label; // the tab's tooltip
    QStringList emojis;
};

const QList<EmojiCategory> &emojiCategories();

} // namespace mw
