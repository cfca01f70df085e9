"""Account pages and dialogs: security dialogs, the two-step sign-in page, the suspension page."""

SCENARIOS = []
