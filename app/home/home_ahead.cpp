#include "home/home_ahead.h"

namespace mw {

std::shared_ptr<HomeAhead> HomeAhead::start(const QString &userId)
{
    auto a = std::make_shared<HomeAhead>();
    a->userId = userId;
    a->profile = Backend::myProfile();
    a->contacts = Backend::myContacts();
    a->summaries = Backend::chatSummaries();
    a->groups = Backend::myGroups();
    return a;
}

ListSources HomeAhead::listsOf(std::shared_ptr<HomeAhead> ahead)
{
    ListSources s;
    s.contacts = [ahead] { return std::move(ahead->contacts); };
    s.summaries = [ahead] { return std::move(ahead->summaries); };
    s.groups = [ahead] { return std::move(ahead->groups); };
    return s;
}

} // namespace mw
