#pragma once

// Progress of an upload or download as a signal, for screens that bind it to a progress bar:
//   auto *p = new TransferProgress(bar);
//   connect(p, &TransferProgress::progressed, bar, [bar](qint64 d, qint64 t) { ... });
//   co_await Backend::downloadAttachment(path, name, p->callback());
// The callback does nothing once the object is gone.

#include "backend/backend.h"

#include <QObject>
#include <QPointer>

namespace mw {

class TransferProgress : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    ProgressFn callback()
    {
        QPointer<TransferProgress> self(this);
        return [self](qint64 done, qint64 total) {
            if (self)
                Q_EMIT self->progressed(done, total);
        };
    }

Q_SIGNALS:
    // total is -1 while unknown.
    void progressed(qint64 done, qint64 total);
};

} // namespace mw
