/*
 * Turns backend rows into timeline messages, and dates into the labels shown with them. toMessage
 * passes a row through the Message constructor, with the clock text from fmtClock, then copies the
 * remaining fields over. fmtClock and dayLabel convert to local time before formatting.
 */
#include "home/message.h"

#include <QLocale>

namespace mw {

// An invalid date is replaced by the current time, so `at` is valid after this constructor.
Message::Message(QString text_, QString time_, bool mine_, QString id_, QDateTime at_,
                 std::optional<Attachment> attachment_)
    : text(std::move(text_)), time(std::move(time_)), mine(mine_), attachment(std::move(attachment_)),
      id(std::move(id_)), at(at_.isValid() ? at_ : QDateTime::currentDateTime())
{
}

Message toMessage(const ChatMessage &row, const QString &myId)
{
    Message m(row.body, fmtClock(row.createdAt), row.senderId == myId, row.id, row.createdAt);
    m.replyToId = row.replyToId;
    m.replySnippet = row.replySnippet;
    m.replySenderId = row.replySenderId;
    m.editedAt = row.editedAt;
    m.forwarded = row.forwarded;
    m.deleted = row.deletedAt.has_value();
    if (!row.senderId.isEmpty())
        m.senderId = row.senderId;
    m.system = row.isSystem;
    m.atText = row.createdAtText;
    if (!row.attachments.isEmpty())
        m.attachment = row.attachments.first();
    return m;
}

static bool uses24HourClock()
{
    // The system's preference: its short time format has no AM/PM marker.
    return !QLocale::system().timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

QString fmtClock(const QDateTime &time)
{
    const QTime t = time.toLocalTime().time();
    // Read once per run: a later change of the system's clock setting shows only after a restart.
    static const bool h24 = uses24HourClock();
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    return en.toString(t, h24 ? QStringLiteral("HH:mm") : QStringLiteral("h:mm AP"));
}

QString dayLabel(const QDateTime &time, const QDateTime &now)
{
    // Calendar days count, not hours: 23:59 to 00:01 is one day, "Ontem". A date after `now` gives
    // a negative count and reads "Hoje".
    const qint64 days = time.toLocalTime().date().daysTo(now.toLocalTime().date());
    if (days < 1)
        return QStringLiteral("Hoje");
    if (days == 1)
        return QStringLiteral("Ontem");
    return time.toLocalTime().date().toString(QStringLiteral("dd/MM/yyyy"));
}

} // namespace mw
