#pragma once
// Outgoing mail: SMTP when mail/smtp_host is set, else one file per mail in <data_dir>/outbox.
#include <QString>
#include <qcorotask.h>

namespace mws {
class ServerContext;

struct Mail {
    QString to;
    QString subject;
    QString text; // plain text, UTF-8
};

// Throws std::runtime_error when the mail could not be handed on.
QCoro::Task<void> sendMail(ServerContext &c, Mail mail);
} // namespace mws
