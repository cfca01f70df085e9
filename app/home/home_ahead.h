#pragma once

// The main screen's first loads (own profile and the three lists), started before the screen
// exists, while the entry gate still checks the account: the screen takes them instead of
// asking again. They only read; a screen that is never built (a suspended account) drops them.

#include "home/home_state.h"

#include <memory>

namespace mw {

struct HomeAhead {
    QString userId;
    QCoro::Task<std::optional<MyProfile>> profile;
    QCoro::Task<QList<ContactEntry>> contacts;
    QCoro::Task<QList<ChatSummary>> summaries;
    QCoro::Task<QList<GroupSummary>> groups;

    static std::shared_ptr<HomeAhead> start(const QString &userId);
    // The lists as sources that hand out the started loads; each is taken once.
    static ListSources listsOf(std::shared_ptr<HomeAhead> ahead);
};

} // namespace mw
