#pragma once

#include <QValidator>

namespace mw {

// A validator that rewrites the text instead of refusing it: typed and pasted
// input both pass through the filter, and the caret stays after what it followed.
class FilterValidator : public QValidator {
    Q_OBJECT
public:
    using Filter = QString (*)(const QString &, int *);
    FilterValidator(Filter filter, QObject *parent) : QValidator(parent), m_filter(filter) {}

    State validate(QString &input, int &pos) const override
    {
        input = m_filter(input, &pos);
        return Acceptable;
    }

private:
    Filter m_filter;
};

} // namespace mw
